#pragma once
// Which engine call opens each kind of file, for the preview and for the export, kept together
// because they differ on purpose, and the extension they go by. Which kinds the window offers and
// takes are the window's to say, and why an opening failed is said in words by the words library.

#include <string>
#include <string_view>

#include "engine.h"

namespace chime {

using CreateFn = HSTREAM(BOOL, const void*, QWORD, QWORD, DWORD);

// The extension of a path: its last component from the last "." on, dot included, lower-cased
// in A..Z only; empty when there is no dot.
std::string ExtensionOf(std::string_view path);

// Which call opens a kind for the preview and the scan, and for the export's source; a kind in
// no table opens through BASS_StreamCreateFile.
CreateFn* PreviewCreateFor(std::string_view extension);
CreateFn* ExportCreateFor(std::string_view extension);

}  // namespace chime
