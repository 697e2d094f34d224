#include "formats.h"

namespace chime {

std::string ExtensionOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

const std::vector<CreateRow>& PreviewCreateTable() {
    static const std::vector<CreateRow> table = {
        {".wma", BASS_WMA_StreamCreateFile},   {".ape", BASS_APE_StreamCreateFile},
        {".aac", BASS_AAC_StreamCreateFile},   {".mp4", BASS_MP4_StreamCreateFile},
        {".m4a", BASS_MP4_StreamCreateFile},   {".m4b", BASS_MP4_StreamCreateFile},
        {".alac", BASS_ALAC_StreamCreateFile}, {".mpc", BASS_MPC_StreamCreateFile},
        {".mpp", BASS_MPC_StreamCreateFile},   {".mp+", BASS_MPC_StreamCreateFile},
        {".flac", BASS_FLAC_StreamCreateFile}, {".fla", BASS_FLAC_StreamCreateFile},
    };
    return table;
}

// The export reads AC-3 through its own call, which the preview does not.
const std::vector<CreateRow>& ExportCreateTable() {
    static const std::vector<CreateRow> table = {
        {".wma", BASS_WMA_StreamCreateFile},  {".ape", BASS_APE_StreamCreateFile},
        {".ac3", BASS_AC3_StreamCreateFile},  {".alac", BASS_ALAC_StreamCreateFile},
        {".aac", BASS_AAC_StreamCreateFile},  {".m4a", BASS_MP4_StreamCreateFile},
        {".m4b", BASS_MP4_StreamCreateFile},  {".mp4", BASS_MP4_StreamCreateFile},
        {".mpc", BASS_MPC_StreamCreateFile},  {".mpp", BASS_MPC_StreamCreateFile},
        {".mp+", BASS_MPC_StreamCreateFile},  {".flac", BASS_FLAC_StreamCreateFile},
        {".fla", BASS_FLAC_StreamCreateFile},
    };
    return table;
}

namespace {

CreateFn* Lookup(const std::vector<CreateRow>& table, std::string_view extension) {
    for (const CreateRow& row : table) {
        if (extension == row.extension) return row.create;
    }
    return BASS_StreamCreateFile;
}

}  // namespace

CreateFn* PreviewCreateFor(std::string_view extension) {
    return Lookup(PreviewCreateTable(), extension);
}

CreateFn* ExportCreateFor(std::string_view extension) {
    return Lookup(ExportCreateTable(), extension);
}

}  // namespace chime
