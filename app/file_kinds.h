#pragma once
// The kinds of file the window offers and takes: the open dialog's filter and the drop target's
// list. A name typed into the dialog or given on the command line is tried whatever its kind;
// which engine call opens it is the engine's create tables' to say (formats.h).

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace chime {

// The open dialog's single filter entry, as "description|pattern;pattern;...".
extern const char* const kOpenDialogFilter;
// The open dialog's filters in Qt's form: every kind the program opens, then all files.
QString OpenDialogFilters();
// The extensions (as ExtensionOf gives them) a drop is taken for: those of the open dialog's
// filter, in its order.
const std::vector<std::string>& DropList();
bool AcceptedByDrop(std::string_view extension);

}  // namespace chime
