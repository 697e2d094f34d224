/*
 * Maps pointer columns and time-box arrow steps to byte positions. A press sets the drag mode and
 * applies it; each move applies it again, setting the start, the end or the playback position,
 * until MouseUp returns the mode to None.
 */
#include "editing.h"

#include <algorithm>

namespace chime {

int64_t ColumnPosition(int x, uint32_t bytesPerColumn, int columns) {
    // With 600 columns, x = -5 gives 0 and x = 700 gives 599 columns' bytes.
    return static_cast<int64_t>(std::clamp(x, 0, columns - 1)) * bytesPerColumn;
}

int64_t StepTarget(HSTREAM stream, int shown, int maximum, int direction) {
    const int target = shown + direction;
    // A step down from 0 or up from maximum returns -1.
    if (target < 0 || target > maximum) return -1;
    return BASS_ChannelSeconds2Bytes(stream, static_cast<double>(target));
}

void PointerEditing::MouseDown(DragModes button, int x, uint32_t bytesPerColumn) {
    DragMode = button;
    Apply(x, bytesPerColumn);
}

void PointerEditing::MouseMove(int x, uint32_t bytesPerColumn) {
    Apply(x, bytesPerColumn);
}

void PointerEditing::Apply(int x, uint32_t bytesPerColumn) {
    // A set positionOf takes the place of the plain column mapping.
    int64_t position = positionOf ? positionOf(x) : ColumnPosition(x, bytesPerColumn, columns_);
    // On a short song the right of the box lies past its end: a point there is the end.
    const QWORD length = BASS_ChannelGetLength(selection_.Stream(), BASS_POS_BYTE);
    if (length >= 0) position = std::min<int64_t>(position, length);
    switch (DragMode) {
        case DragModes::Start:
            selection_.SetSelectionStart(position);
            break;
        case DragModes::End:
            selection_.SetSelectionEnd(position);
            break;
        case DragModes::Play:
            BASS_ChannelSetPosition(selection_.Stream(), position, BASS_POS_BYTE);
            break;
        case DragModes::None:
            break;
    }
}

}  // namespace chime
