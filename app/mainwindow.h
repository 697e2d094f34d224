#pragma once
// The main window: its controls, start-up and shutdown (mainwindow.cpp), opening a file
// (open_controls.cpp), the transport, the about window, the help link and dragging the window by
// its surface (window_handlers.cpp), and the parts named where they are declared. Everything here
// runs on the UI thread.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "background.h"
#include "editing.h"
#include "effects.h"
#include "engine.h"
#include "job.h"
#include "levels.h"
#include "loudness.h"
#include "opening.h"
#include "scan.h"
#include "selection.h"
#include "snap.h"
#include "suggestion_job.h"
#include "time_box.h"
#include "waveform_view.h"

namespace chime {

// Where the window meets the desktop; tests replace these.
struct Shell {
    std::function<QString()> chooseAudioFile;  // the open dialog; "" when cancelled
    // Has the desktop open a web page, mail link or folder; false when no program took it.
    std::function<bool(const QUrl&)> openUrl;
    std::function<bool()> startSystemMove;               // the window follows the pointer
    std::function<void(const QString&)> showFatalError;  // before the process ends
    std::function<QString()> chooseOutputFile;           // the save dialog; "" when cancelled
    std::function<void(const QString&)> showError;       // an error box; the program goes on
    std::function<void(const QString&)> showNote;        // a warning box; the program goes on
};

// A spin box that takes no typing: its value changes only when the program sets it. Its arrows,
// the Up and Down keys and the mouse wheel run onStep (+1 or -1) when one is given.
class StepSpinBox : public QSpinBox {
  public:
    explicit StepSpinBox(QWidget* parent);
    std::function<void(int)> onStep;
    void stepBy(int steps) override;

  protected:
    StepEnabled stepEnabled() const override;
};

class Tfrmmain : public QWidget, private SelectionView {
  public:
    // The waveform box's width: one level per column.
    static constexpr int kColumns = WaveLevels::kColumns;
    static constexpr int64_t kNotSet = Selection::kNotSet;
    // The top of the strip of newer controls under the first layout's 447 rows.
    static constexpr int kStripTop = 447;

    explicit Tfrmmain(Shell shell = {});
    ~Tfrmmain() override;

    // Start-up; false when the engine's version is wrong (the message has been shown and the
    // process is to end without showing the window). version stands in for BASS_GetVersion.
    bool FormCreate(DWORD version = BASS_GetVersion());
    // Shutdown, once; also run by the destructor.
    void FormDestroy();

    // Opening.
    void btnselectClick();
    void audiodropDrop(const QStringList& names);
    // A file named on the command line opens whatever its extension. The song is opened off
    // the window's thread (measuring its exact length can take a while) and plays once it is
    // open; a song that cannot be opened is reported and the window goes back to having none.
    void OpenNamed(const QString& name);
    void ResetForNewFile(const QString& name);
    // Takes the playing stream of a song that has been opened into the window and plays it;
    // false when it cannot be used.
    bool OpenSource(HSTREAM preview);
    // Whether a song is being opened and does not play yet.
    bool Opening() const { return openingTicket_ != 0 && !previewOpen_; }
    // Lets the window's events run until the song being opened plays with its waveform (or has
    // failed), for at most ms milliseconds; true when a song is open then.
    bool WaitForOpening(int ms = 60000);

    // Transport and editing.
    void btnplayClick();
    void btnpauseClick();
    void btnstopClick();
    void PBMouseDown(Qt::MouseButton button, int x);
    void PBMouseMove(int x);
    void PBMouseUp();
    void seditUpClick();
    void seditDownClick();
    void eeditUpClick();
    void eeditDownClick();
    // The space bar: play or pause.
    void PlayOrPause();
    // The keys I and O: the start or the end at the play position.
    void PlacePointAtPlayPosition(bool end);
    // Left and Right (seconds < 0 to the left): the point placed last moves by seconds.
    void MovePlacedPoint(double seconds);
    // A time typed into the start or end box.
    void TypedPoint(double seconds, bool end);
    // "Snap to zero crossing": points placed from now on move to a rising zero crossing.
    void snapcheckClick();

    // The effect controls (effect_controls.cpp). A slider's change runs its box's handler,
    // then sets its hint.
    void checkgainClick();
    void chighpassClick();
    void clowpassClick();
    void gaintrackChange();
    void barhighcutChange();
    void barlowcutChange();
    // The effect controls as they stand, for an export to take: with the span's loudness when
    // it is measured for the span and the effects as they stand.
    EffectSettings EffectControls() const;
    // The controls alone, without a measure.
    EffectSettings ControlSettings() const;
    // The preview's: while the span is measured again, the last measure of the song stands in,
    // so that normalize's level does not jump meanwhile.
    EffectSettings PreviewControls() const;
    void normalizecheckClick();
    // Looks after the span's loudness measure and the limiter's mark (its timer runs it).
    void WatchLevels();
    // The span's loudness and true peak, once measured for the span and the effects as they
    // stand (as the export would make it, less the gain).
    const Loudness& SpanLoudness() const { return spanLoudness_; }
    bool LoudnessMeasured() const { return measured_ == SpanKey() && measured_.stream != 0; }

    void btnaboutClick();
    void btnhelpClick();
    // Opens a web page, mail link or folder; says so in an error box when nothing could.
    void OpenUrl(const QUrl& url);
    void Timer1Timer();

    // The export. btnconvertClick starts one export on a thread of its own, which the window
    // follows with a timer (the gauge, then the outcome); a click while one runs does nothing.
    void btnconvertClick();
    void ExportRingtone(const QString& input, const QString& output);
    bool Exporting() const { return exportJob_ != nullptr; }
    void sButton1Click();
    void tagcheckClick();
    // The encoder program the export starts (tests give another).
    std::string encoderProgram = kEncoderProgram;

    // The suggestion of the song's best part (suggest_controls.cpp). "Suggest" (and S) marks
    // the best span of the length chosen through the selection's setters and plays it; a left
    // click on a band's bar along the bottom of the waveform (x, y in the box) takes that
    // band, and says so.
    void btnsuggestClick();
    bool TakeSuggestionAt(int x, int y);
    // The band whose bar holds (x, y), best first from 0, or -1; and what its hint says.
    int SuggestionBandAt(int x, int y) const;
    QString SuggestionHintAt(int x, int y) const;
    // The spans offered for the length chosen, in frames of the song; none until they are
    // worked out.
    std::vector<SpanSuggestion> OfferedSpans() const;
    const SuggestionJob& Suggestion() const { return suggestion_; }
    QPushButton* btnsuggest;
    QComboBox* suggestlength;

    // The waveform's levels and their scan, for reading.
    const WaveLevels& Levels() const { return levels_; }
    const WaveScan& Scan() const { return scan_; }
    const PeakSummary& Peaks() const { return peaks_; }

    // Zoom and scroll of the waveform box (window_zoom.cpp). factor above 1 zooms in on the
    // point under column x, below 1 out; the whole song is the widest view.
    void ZoomAt(int x, double factor);
    // Moves a zoomed view by columns (right for more than 0), within the song.
    void ScrollColumns(double columns);
    // The 0 key: the whole song again.
    void ShowWholeSong();
    bool Zoomed() const { return zoomPerColumn_ > 0; }
    // What each column of the box shows now.
    WaveScale ViewScale() const;
    // The levels in pixels of every column of scale, as far as the scan has come: from the
    // summary, or from the samples where a column holds few of them.
    void ColumnLevels(const WaveScale& scale, std::vector<int16_t>& left,
                      std::vector<int16_t>& right);
    // Under the box while zoomed: where the view stands in the song.
    QScrollBar* zoomBar;

    // State shared with the engine's routines.
    HSTREAM PreviewStream = 0;
    Selection selection{*this};
    // The points, readable whole from any thread.
    std::atomic<int64_t>& SelStart = selection.SelStart;
    std::atomic<int64_t>& SelEnd = selection.SelEnd;
    PointerEditing pointer{selection, kColumns};
    std::atomic<uint32_t> BytesPerColumn{0};
    // The preview stream's effects: its format, the controls' settings, its routines.
    EffectChain PreviewEffects;
    std::string ExeFolder;
    std::string DataFolder;
    std::string OutputFolder;

    // Controls, by their component names.
    QLabel* sLabel1;
    QLineEdit* sEdit1;
    QPushButton* btnselect;
    QLabel* sLabelFX1;
    WaveformBox* PB;
    QToolButton* btnplay;
    QToolButton* btnpause;
    QToolButton* btnstop;
    QGroupBox* sGroupBox1;
    QLabel* sLabel6;
    TimeBox* sedit;
    QLabel* sLabel7;
    TimeBox* eedit;
    QLabel* sLabel8;
    QLineEdit* lengthedit;
    QCheckBox* loopcheck;
    QCheckBox* checkgain;
    QSlider* gaintrack;
    QCheckBox* fadeincheck;
    StepSpinBox* spinfadein;
    QLabel* sLabel2;
    QCheckBox* fadeoutcheck;
    StepSpinBox* spinfadeout;
    QLabel* sLabel3;
    QCheckBox* chighpass;
    QSlider* barhighcut;
    QCheckBox* clowpass;
    QSlider* barlowcut;
    // In the strip: normalize and the span's loudness and true peak.
    QCheckBox* normalizecheck;
    QLabel* loudnesslabel;
    QLabel* sLabel9;
    QLineEdit* outedit;
    QPushButton* sButton1;
    QGroupBox* sGroupBox2;
    QCheckBox* tagcheck;
    QLabel* sLabel4;
    QLineEdit* titedit;
    QLabel* sLabel5;
    QLineEdit* artedit;
    QLabel* sLabel10;
    QLineEdit* albedit;
    QLabel* sLabel11;
    QLineEdit* genedit;
    QLabel* sLabel12;
    QLineEdit* yearedit;
    QProgressBar* onebar;
    QToolButton* btnconvert;
    QCheckBox* autocheck;
    QPushButton* btnhelp;
    QPushButton* btnabout;
    QCheckBox* snapcheck;
    QTimer* Timer1;
    // The four button pictures: 0 export, 1 play, 2 pause, 3 stop.
    QIcon sAlphaImageList1[4];

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Closing during an export cancels it.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Every control keeps its place relative to the waveform box, which takes the growth.
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ShowStartSeconds(int seconds) override;
    void ShowEndSeconds(int seconds) override;
    void ShowLengthSeconds(double seconds, const std::string& text) override;
    void ShowLengthOf(const std::string& text, double seconds);
    void ShowStartTime(double seconds) override;
    void ShowEndTime(double seconds) override;
    void ShowLength(const std::string& text) override;
    void EnableExport(bool enabled) override;
    // The construction's parts, in their order.
    void FillShell();
    void PlaceSongControls();
    void PlaceEffectControls();
    void PlaceOutputControls();
    void ConnectHandlers();
    void FormMouseMove(QMouseEvent* event);
    void StepPoint(TimeBox* box, int direction, bool start);
    // The selection's keys and the snap box (selection_controls.cpp).
    void BindSelectionControls();
    // The times and the length to the millisecond, whole in their small boxes.
    void FitTimeTexts();
    // A point moved to a zero crossing, read from a decoding stream of the song opened when
    // first needed.
    int64_t SnapPoint(int64_t position, bool end, int direction = 0, int64_t from = 0);
    void ForgetSnapStream();
    // True for a selection key that the window's shortcut is to have, not the widget.
    bool SelectionKeyOverride(QObject* watched, QEvent* event);
    // Connects the effect controls to their handlers (effect_controls.cpp).
    void BindEffectControls();
    // Brings the ticked effects to a newly opened stream.
    void ApplyEffectControls();
    // Which span, with which filters and fades, a loudness measure is of.
    struct MeasuredSpan {
        HSTREAM stream = 0;
        int64_t start = -1, end = -1;
        EffectSettings effects;
        bool operator==(const MeasuredSpan& o) const {
            return stream == o.stream && start == o.start && end == o.end &&
                   SameMeasure(effects, o.effects);
        }
    };
    MeasuredSpan SpanKey() const;

    void ShowLoudness();
    QString GainHint() const;
    // The waveform of a song: its scan stopped when the song goes, started when one opens.
    void StopWaveform();
    void StartWaveform(HSTREAM scanStream);

    // The song being opened, once its streams are there: into the window, or reported.
    void FinishOpening();
    // The song could not be opened: the window has none, and the user is told why.
    void FailOpening(int engineError);
    // Drags and drops on the input field: files are taken as a copy or a link.
    bool InputFieldEvent(QEvent* event);

    // The zoom's controls: keys, wheel, scroll bar (window_zoom.cpp).
    void BindZoom();
    void SyncZoomBar();
    // The scale of the whole song over the box's width now.
    double WholeBytesPerColumn() const;
    // Frames [from, to) of the song from the view's own stream, into viewSamples_.
    bool ReadViewSamples(int64_t from, int64_t to);
    void FreeViewStream();

    // The suggestion's job, its sink outliving every scan (declared before it), and the timer
    // that follows it while it listens (suggest_controls.cpp).
    void BindSuggestControls();
    ScanSink* BeginSuggestion();
    void EndSuggestion();
    void FollowSuggestion();
    void ShowSuggestionState();
    double SuggestLengthSeconds() const;
    int64_t SuggestionBytes(int64_t frame) const;
    void MarkSuggestion(const SpanSuggestion& span);
    void DrawSuggestionBands(const WaveMarks& marks);
    SuggestionJob suggestion_;
    QTimer* suggestTimer_ = nullptr;

    WaveLevels levels_;
    PeakSummary peaks_;
    WaveScan scan_{levels_};
    double zoomStart_ = 0;      // bytes; the view's first
    double zoomPerColumn_ = 0;  // bytes a column; 0: the whole song
    double zoomBarBytes_ = 0;   // bytes a step of the scroll bar
    HSTREAM viewStream_ = 0;    // decodes the samples of a view zoomed far in
    int64_t viewFrom_ = -1;     // the frames in viewSamples_
    int64_t viewTo_ = -1;
    std::vector<int16_t> viewSamples_;
    QMap<QWidget*, QRect> firstGeometry_;  // every control's place at the first size
    SongOpener opener_;
    uint64_t openingTicket_ = 0;  // of the opening under way
    bool previewOpen_ = false;    // its playing stream is in the window
    QTimer* openingTimer_;        // runs while a song is being opened
    Shell shell_;
    // The export under way and the timer that follows it (export_controls.cpp).
    void FollowExport();
    std::unique_ptr<BackgroundExport> exportJob_;
    QTimer* exportTimer_ = nullptr;
    // The span's loudness: measured off this thread, again whenever the span changes.
    SpanMeasure spanMeasure_;
    MeasuredSpan measuring_, measured_;
    Loudness spanLoudness_;
    QTimer* levelsTimer_ = nullptr;
    int64_t limitedSeen_ = 0;   // the preview limiter's count at the last look
    bool limiting_ = false;     // it turned the level down since the look before
    bool moveStarted_ = false;  // the window system moves the window for this press
    bool created_ = false;
    bool destroyed_ = false;
    HSTREAM snapStream_ = 0;  // the song's decoding stream for the snap
    std::unique_ptr<ZeroCrossingSnap> snap_;
};

}  // namespace chime
