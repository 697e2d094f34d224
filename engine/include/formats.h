#pragma once
// Which engine call opens each kind of file: the two create tables, kept together because they
// differ on purpose, and the extension they go by. Which kinds the window offers and takes are
// the window's to say, and why an opening failed is said in words by the words library.

#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace chime {

using CreateFn = HSTREAM(BOOL, const void*, QWORD, QWORD, DWORD);

// The extension of a path: its last component from the last "." on, dot included, lower-cased
// in A..Z only; empty when there is no dot.
std::string ExtensionOf(std::string_view path);

struct CreateRow {
    const char* extension;
    CreateFn* create;
};
// The preview and scan streams' table and the export source's table, each in the order it is
// tested; an extension in neither opens through BASS_StreamCreateFile.
const std::vector<CreateRow>& PreviewCreateTable();
const std::vector<CreateRow>& ExportCreateTable();
CreateFn* PreviewCreateFor(std::string_view extension);
CreateFn* ExportCreateFor(std::string_view extension);

}  // namespace chime
