/*
 * Picks the stream-creating call for a file by its extension. ExtensionOf gives the extension with
 * its dot, lowercased, which is the form the table keys take; PreviewCreateFor looks it up and
 * falls back to the generic call; ExportCreateFor adds AC-3 on top.
 */
#include "formats.h"

#include <utility>

namespace chime {

std::string ExtensionOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    // The dot is searched for only after the last slash, so "/a.b/readme" has no extension and
    // gives "".
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    // The dot is kept, so "Song.FLAC" gives ".flac" and "track." gives ".".
    std::string ext(name.substr(dot));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

CreateFn* PreviewCreateFor(std::string_view extension) {
    static const std::pair<std::string_view, CreateFn*> table[] = {
        {".wma", BASS_WMA_StreamCreateFile},   {".ape", BASS_APE_StreamCreateFile},
        {".aac", BASS_AAC_StreamCreateFile},   {".mp4", BASS_MP4_StreamCreateFile},
        {".m4a", BASS_MP4_StreamCreateFile},   {".m4b", BASS_MP4_StreamCreateFile},
        {".alac", BASS_ALAC_StreamCreateFile}, {".mpc", BASS_MPC_StreamCreateFile},
        {".mpp", BASS_MPC_StreamCreateFile},   {".mp+", BASS_MPC_StreamCreateFile},
        {".flac", BASS_FLAC_StreamCreateFile}, {".fla", BASS_FLAC_StreamCreateFile},
    };
    for (const auto& [tabled, create] : table) {
        if (extension == tabled) return create;
    }
    // Any extension not in the table, "" included, opens through the generic call.
    return BASS_StreamCreateFile;
}

// The export reads AC-3 through its own call, which the preview does not; otherwise the two agree.
CreateFn* ExportCreateFor(std::string_view extension) {
    return extension == ".ac3" ? BASS_AC3_StreamCreateFile : PreviewCreateFor(extension);
}

}  // namespace chime
