#include "file_kinds.h"

#include <algorithm>

namespace chime {

const char* const kOpenDialogFilter =
    "All Support Files|*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.mo3;*.it;*.wma;*.mpc;*.flac;*.ape;"
    "*.alac;*.aac;*.mp4;*.m4a;*.ac3;*.xm;*.s3m;*.mtm;*.mod;*.umx;"
    // Kinds the program opens all the same: other names of the kinds above, and what FFmpeg
    // reads through the general opening (each made and opened by the engine's tests).
    "*.aiff;*.aifc;*.m4b;*.m4r;*.fla;*.mpp;*.mp+;*.oga;*.opus;*.spx;*.wv;*.mka;*.webm;*.caf;"
    "*.au;*.snd;*.tta;*.w64;*.dts;*.eac3";

QString OpenDialogFilters() {
    // Qt's dialog reads "Name (*.a *.b)".
    const QString text = QString::fromUtf8(kOpenDialogFilter);
    const qsizetype bar = text.indexOf('|');
    return text.left(bar) + " (" + text.mid(bar + 1).replace(';', ' ') + ");;All files (*)";
}

const std::vector<std::string>& DropList() {
    // Every kind the open dialog lists: a song that opens from the dialog opens from a drop.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> extensions;
        const std::string_view filter = kOpenDialogFilter;
        std::string_view patterns = filter.substr(filter.find('|') + 1);
        while (!patterns.empty()) {
            const size_t end = std::min(patterns.find(';'), patterns.size());
            extensions.emplace_back(patterns.substr(1, end - 1));  // "*.mp3" -> ".mp3"
            patterns.remove_prefix(std::min(end + 1, patterns.size()));
        }
        return extensions;
    }();
    return list;
}

bool AcceptedByDrop(std::string_view extension) {
    const auto& list = DropList();
    return std::find(list.begin(), list.end(), extension) != list.end();
}

}  // namespace chime
