#pragma once
// What the window's keys, wheel and mouse do, as the tooltips of the waveform box and the time
// boxes tell it (the help page tells the same). Rich text, so that a tooltip wraps.

namespace chime {

inline constexpr const char* kKeysHint =
    "<p><b>I</b> sets the start and <b>O</b> the end at the play position; <b>Left</b> and "
    "<b>Right</b> move the point placed last by 10 ms (with <b>Shift</b> 1 ms, with "
    "<b>Ctrl</b> 1 s); <b>L</b> turns the loop on or off; <b>S</b> marks the suggested part; the "
    "<b>Space</b> bar plays and pauses.</p>"
    "<p>On the waveform, <b>+</b> (or <b>=</b>) and <b>-</b> zoom in and out on the point under "
    "the mouse, as do <b>Ctrl</b> and the <b>wheel</b>; <b>0</b> shows the whole song again. "
    "Zoomed in, the <b>wheel</b> or the <b>scroll bar</b> under the box moves along the "
    "song.</p>";

// The start and end boxes' own part.
inline constexpr const char* kTimeBoxHint =
    "Type a time (65.25, 1:05.25 or 1:05.250) and press <b>Enter</b>, or leave the box; the "
    "arrows, <b>Up</b>, <b>Down</b> and the <b>wheel</b> step whole seconds.";

// The waveform box's own part.
inline constexpr const char* kWaveformHint =
    "<p><b>Left click</b> sets the start, <b>right click</b> the end and <b>middle click</b> "
    "the play position; drag with the button held to move it. Once the song has been heard "
    "through, a <b>left click</b> on a suggestion's bar along the bottom takes it.</p>";

}  // namespace chime
