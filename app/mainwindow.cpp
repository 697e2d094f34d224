#include "mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QWindow>

#include "application.h"
#include "file_kinds.h"
#include "folders.h"
#include "placement.h"

namespace chime {

namespace {

QCheckBox* PlaceCheck(QWidget* parent, const char* name, const QString& text, int x, int y,
                      bool checked) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    box->setChecked(checked);
    box->move(x, y);
    box->adjustSize();
    return box;
}

StepSpinBox* PlaceSpin(QWidget* parent, const char* name, int x, int y, int w, int h, int min,
                       int max, int value) {
    auto* spin = Place(new StepSpinBox(parent), name, x, y, w, h);
    spin->setRange(min, max);
    spin->setValue(value);
    return spin;
}

QSlider* PlaceSlider(QWidget* parent, const char* name, int x, int y, int min, int max, int value) {
    auto* slider = Place(new QSlider(Qt::Horizontal, parent), name, x, y, 120, 23);
    slider->setRange(min, max);
    slider->setValue(value);
    slider->setTickPosition(QSlider::NoTicks);
    return slider;
}

QLineEdit* PlaceEdit(QWidget* parent, const char* name, int x, int y, int w, int h, bool readOnly) {
    auto* edit = Place(new QLineEdit(parent), name, x, y, w, h);
    edit->setReadOnly(readOnly);
    return edit;
}

QToolButton* PlacePictureButton(QWidget* parent, const char* name, int x, int y, int w, int h,
                                const QIcon& icon, const QString& hint) {
    auto* button = Place(new QToolButton(parent), name, x, y, w, h);
    button->setIcon(icon);
    button->setIconSize(QSize(32, 32));
    button->setToolTip(hint);
    button->setAutoRaise(false);
    return button;
}

}  // namespace

StepSpinBox::StepSpinBox(QWidget* parent) : QSpinBox(parent) {
    lineEdit()->setReadOnly(true);
    setContextMenuPolicy(Qt::NoContextMenu);
}

void StepSpinBox::stepBy(int steps) {
    if (!onStep) {
        QSpinBox::stepBy(steps);
        return;
    }
    // One whole step per action, whatever the keyboard or wheel asked for.
    if (steps != 0) onStep(steps > 0 ? 1 : -1);
}

QAbstractSpinBox::StepEnabled StepSpinBox::stepEnabled() const {
    // The handlers decide what a step does; the arrows stay live at the ends of the range.
    if (onStep) return StepUpEnabled | StepDownEnabled;
    return QSpinBox::stepEnabled();
}

Tfrmmain::Tfrmmain(Shell shell) : shell_(std::move(shell)) {
    FillShell();
    setObjectName("frmmain");
    setWindowTitle("Vantor Chimewright");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Every control of the first layout keeps its place; a strip along the bottom
    // (kStripTop and below) holds the controls added since: zero-crossing snap, loudness and the
    // suggestion.
    // The first size is the smallest; the waveform box takes any growth (resizeEvent).
    resize(537, kStripTop + 30);
    setMinimumSize(537, kStripTop + 30);
    setAttribute(Qt::WA_StyledBackground);

    sAlphaImageList1[0] = QIcon(":/export.png");
    sAlphaImageList1[1] = QIcon(":/play.png");
    sAlphaImageList1[2] = QIcon(":/pause.png");
    sAlphaImageList1[3] = QIcon(":/stop.png");

    // In the order of the first layout, which is also the order Tab takes them in.
    PlaceSongControls();
    PlaceEffectControls();
    PlaceOutputControls();

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    openingTimer_ = new QTimer(this);
    openingTimer_->setInterval(5);
    connect(openingTimer_, &QTimer::timeout, this, [this] { FinishOpening(); });
    ConnectHandlers();

    // Centred on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

// The desktop's own dialogs, boxes and services wherever a test gave none.
void Tfrmmain::FillShell() {
    if (!shell_.chooseAudioFile) {
        shell_.chooseAudioFile = [this] {
            return QFileDialog::getOpenFileName(this, "Select a file to play", QString(),
                                                OpenDialogFilters());
        };
    }
    if (!shell_.openUrl)
        shell_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!shell_.startSystemMove) {
        shell_.startSystemMove = [this] {
            return windowHandle() != nullptr && windowHandle()->startSystemMove();
        };
    }
    if (!shell_.chooseOutputFile) {
        shell_.chooseOutputFile = [this] {
            // No question before an existing file is replaced: the user chose it.
            return QFileDialog::getSaveFileName(this, "Set ringtong filename", outedit->text(),
                                                "iPhone Ringtong file (*.m4r)", nullptr,
                                                QFileDialog::DontConfirmOverwrite);
        };
    }
    if (!shell_.showError) {
        shell_.showError = [this](const QString& text) {
            QMessageBox box(QMessageBox::Critical, Application::kTitle, text, QMessageBox::Ok,
                            this);
            box.exec();
        };
    }
    if (!shell_.showNote) {
        shell_.showNote = [this](const QString& text) {
            QMessageBox box(QMessageBox::Warning, Application::kTitle, text, QMessageBox::Ok, this);
            box.exec();
        };
    }
    if (!shell_.showFatalError) {
        shell_.showFatalError = [](const QString& text) {
            QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
            box.exec();
        };
    }
}

// The input field, the waveform box, the transport buttons and the time boxes.
void Tfrmmain::PlaceSongControls() {
    sLabel1 = PlaceLabel(this, "sLabel1", "Input File:", 16, 16);
    sEdit1 = PlaceEdit(this, "sEdit1", 71, 13, 362, 21, true);
    sEdit1->setAcceptDrops(true);
    sEdit1->installEventFilter(this);
    btnselect = Place(new QPushButton("Select File", this), "btnselect", 439, 13, 89, 22);
    sLabelFX1 = Place(new QLabel("Left Click:Set Start time;Right Click:Set End time;Middle "
                                 "Click:Set Position",
                                 this),
                      "sLabelFX1", 3, 40, 530, 27);
    {
        // Its size and weight come from the skin; the red shadow from here.
        auto* shadow = new QGraphicsDropShadowEffect(sLabelFX1);
        shadow->setColor(QColor(255, 0, 0));
        shadow->setOffset(1, 1);
        shadow->setBlurRadius(0);
        sLabelFX1->setGraphicsEffect(shadow);
    }
    PB = Place(new WaveformBox(this, BytesPerColumn), "PB", 8, 70, 520, 148);
    PB->setEnabled(false);
    BindZoom();
    scan_.SetSummary(&peaks_);
    btnplay = PlacePictureButton(this, "btnplay", 7, 229, 33, 33, sAlphaImageList1[1], "Play");
    btnpause = PlacePictureButton(this, "btnpause", 46, 229, 33, 33, sAlphaImageList1[2], "Pause");
    btnstop = PlacePictureButton(this, "btnstop", 85, 229, 33, 33, sAlphaImageList1[3], "Stop");

    sGroupBox1 = Place(new QGroupBox(this), "sGroupBox1", 127, 223, 402, 39);
    sLabel6 = PlaceLabel(sGroupBox1, "sLabel6", "Start time:", 17, 16);
    sedit = Place(new TimeBox(sGroupBox1), "sedit", 74, 13, 50, 21);
    sLabel7 = PlaceLabel(sGroupBox1, "sLabel7", "End time:", 143, 16);
    eedit = Place(new TimeBox(sGroupBox1), "eedit", 197, 13, 50, 21);
    sLabel8 = PlaceLabel(sGroupBox1, "sLabel8", "Select Lenth:", 265, 16);
    lengthedit = PlaceEdit(sGroupBox1, "lengthedit", 334, 13, 50, 21, true);
    lengthedit->setText("0.000 sec");
}

// The loop, the effects and, in the strip, normalize and the span's loudness.
void Tfrmmain::PlaceEffectControls() {
    loopcheck = PlaceCheck(this, "loopcheck", "Loop play select part", 7, 267, false);
    checkgain = PlaceCheck(this, "checkgain", "Gain", 154, 267, false);
    gaintrack = PlaceSlider(this, "gaintrack", 230, 264, -12, 12, 0);
    fadeincheck = PlaceCheck(this, "fadeincheck", "Fade In", 8, 293, true);
    spinfadein = PlaceSpin(this, "spinfadein", 91, 293, 30, 21, 1, 10, 5);
    sLabel2 = PlaceLabel(this, "sLabel2", "Sec", 127, 296);
    fadeoutcheck = PlaceCheck(this, "fadeoutcheck", "Fade Out", 8, 320, false);
    spinfadeout = PlaceSpin(this, "spinfadeout", 91, 320, 30, 21, 1, 10, 5);
    sLabel3 = PlaceLabel(this, "sLabel3", "Sec", 127, 323);
    chighpass = PlaceCheck(this, "chighpass", "High Pass", 154, 293, false);
    barhighcut = PlaceSlider(this, "barhighcut", 230, 293, 0, kCutoffSteps, CutoffPositionOf(100));
    clowpass = PlaceCheck(this, "clowpass", "Low Pass", 154, 320, false);
    barlowcut = PlaceSlider(this, "barlowcut", 230, 320, 0, kCutoffSteps, CutoffPositionOf(8000));
    normalizecheck = PlaceCheck(this, "normalizecheck", "Normalize", 154, kStripTop + 7, false);
    loudnesslabel = Place(new QLabel(this), "loudnesslabel", 236, kStripTop + 1, 114, 28);
    BindEffectControls();
}

// The output file, the tags, the gauge, the export button, Help and About.
void Tfrmmain::PlaceOutputControls() {
    sLabel9 = PlaceLabel(this, "sLabel9", "OutFile:", 11, 344);
    outedit = PlaceEdit(this, "outedit", 8, 360, 233, 21, true);
    sButton1 = Place(new QPushButton("Set Outfile Name", this), "sButton1", 252, 358, 89, 25);

    sGroupBox2 = Place(new QGroupBox(this), "sGroupBox2", 356, 263, 173, 149);
    tagcheck = PlaceCheck(sGroupBox2, "tagcheck", "Write Tag Information", 4, 1, false);
    struct TagRow {
        QLabel** label;
        const char* labelName;
        const char* caption;
        QLineEdit** edit;
        const char* editName;
        int y;
    };
    const TagRow tags[] = {
        {&sLabel4, "sLabel4", "Title:", &titedit, "titedit", 23},
        {&sLabel5, "sLabel5", "Artist:", &artedit, "artedit", 47},
        {&sLabel10, "sLabel10", "Album:", &albedit, "albedit", 72},
        {&sLabel11, "sLabel11", "Genre:", &genedit, "genedit", 97},
        {&sLabel12, "sLabel12", "Year:", &yearedit, "yearedit", 122},
    };
    for (const TagRow& t : tags) {
        *t.label = PlaceLabel(sGroupBox2, t.labelName, t.caption, 8, t.y + 3);
        *t.edit = PlaceEdit(sGroupBox2, t.editName, 46, t.y, 120, 21, false);
        (*t.edit)->setEnabled(false);
    }

    onebar = Place(new QProgressBar(this), "onebar", 8, 388, 233, 25);
    onebar->setRange(0, 100);
    onebar->setValue(0);
    onebar->setFormat("%p%");
    onebar->setAlignment(Qt::AlignCenter);
    btnconvert = PlacePictureButton(this, "btnconvert", 253, 390, 89, 49, sAlphaImageList1[0], "");
    btnconvert->setText("Get\nRingtone");
    btnconvert->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnconvert->setIconSize(QSize(28, 28));  // room for the caption beside it
    btnconvert->setEnabled(false);
    autocheck = PlaceCheck(this, "autocheck", "Automatically open output folder", 8, 419, false);
    btnhelp = Place(new QPushButton("Help", this), "btnhelp", 355, 414, 55, 25);
    btnabout = Place(new QPushButton("About", this), "btnabout", 474, 414, 55, 25);
}

void Tfrmmain::ConnectHandlers() {
    connect(btnselect, &QPushButton::clicked, this, [this] { btnselectClick(); });
    connect(btnabout, &QPushButton::clicked, this, [this] { btnaboutClick(); });
    connect(btnhelp, &QPushButton::clicked, this, [this] { btnhelpClick(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    connect(btnplay, &QToolButton::clicked, this, [this] { btnplayClick(); });
    connect(btnpause, &QToolButton::clicked, this, [this] { btnpauseClick(); });
    connect(btnstop, &QToolButton::clicked, this, [this] { btnstopClick(); });
    connect(btnconvert, &QToolButton::clicked, this, [this] { btnconvertClick(); });
    connect(sButton1, &QPushButton::clicked, this, [this] { sButton1Click(); });
    connect(tagcheck, &QCheckBox::clicked, this, [this] { tagcheckClick(); });
    PB->onPress = [this](QMouseEvent* e) {
        PBMouseDown(e->button(), static_cast<int>(e->position().x()));
    };
    PB->onMove = [this](QMouseEvent* e) { PBMouseMove(static_cast<int>(e->position().x())); };
    PB->onRelease = [this](QMouseEvent*) { PBMouseUp(); };
    sedit->onStep = [this](int d) { d > 0 ? seditUpClick() : seditDownClick(); };
    eedit->onStep = [this](int d) { d > 0 ? eeditUpClick() : eeditDownClick(); };
    BindSelectionControls();
    BindSuggestControls();
    // The playback thread reads copies of these controls, never the controls.
    connect(loopcheck, &QCheckBox::toggled, this,
            [this](bool on) { selection.loopChecked.store(on, std::memory_order_relaxed); });
    selection.fadeOutSeconds = spinfadeout->value();
    connect(spinfadeout, &QSpinBox::valueChanged, this,
            [this](int seconds) { selection.SetFadeOutSeconds(seconds); });
    selection.attachPreviewFade = [this](HSTREAM channel, Fade fade) {
        AttachPreviewFade(PreviewEffects, channel, fade == Fade::In);
    };
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, [this] { PlayOrPause(); });
    for (QWidget* child : findChildren<QWidget*>()) {
        // A click on a check box leaves the focus where it was, so the space bar keeps
        // playing and pausing; a box reached with Tab takes the space bar for itself.
        if (qobject_cast<QCheckBox*>(child) != nullptr) child->setFocusPolicy(Qt::TabFocus);
        // Buttons keep the pointer's events even while disabled; the filter lets a drag
        // over a disabled one through to the window, as over the disabled waveform box.
        if (child != sEdit1) child->installEventFilter(this);
    }
}

Tfrmmain::~Tfrmmain() {
    FormDestroy();
}

bool Tfrmmain::FormCreate(DWORD version) {
    ExeFolder = AdjustTrailingBackslash(QCoreApplication::applicationDirPath().toStdString(), true);
    DataFolder = GetDocumentsFolder() + "/Corvane/Chimewright/";
    OutputFolder = DataFolder + "output/";
    ForceFolders(OutputFolder);
    const QString defaultOutput = QString::fromStdString(OutputFolder + "Vantor.m4r");
    outedit->setText(defaultOutput);
    outedit->setToolTip(defaultOutput);

    if ((version >> 16) != BASSVERSION) {
        shell_.showFatalError("An incorrect version of BASS.DLL was loaded");
        return false;
    }

    const QString back = QString::fromStdString(ExeFolder + "back.bmp");
    if (!PB->LoadBackground(back)) qWarning("%s", qPrintable(PB->missingNote));
    selection.Clear();
    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    Timer1->setInterval(33);
    created_ = true;
    return true;
}

void Tfrmmain::FormDestroy() {
    if (!created_ || destroyed_) return;
    destroyed_ = true;
    Timer1->stop();
    // An export still under way goes first: nothing of it is left behind.
    if (exportTimer_ != nullptr) exportTimer_->stop();
    exportJob_.reset();  // cancels it and waits for its thread
    opener_.Stop();
    openingTimer_->stop();
    openingTicket_ = 0;
    BytesPerColumn = 0;
    scan_.Stop();  // joined while the engine that its stream belongs to is still there
    EndSuggestion();
    spanMeasure_.Stop();
    FreeViewStream();
    BASS_Free();
}

}  // namespace chime
