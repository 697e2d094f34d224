#!/usr/bin/env python3
"""Draws Chimewright's pictures and the waveform box's background.

Writes, next to this script:
  export.png, play.png, pause.png, stop.png   32x32 button pictures
  program.png, emblem.png                      48x48 pictures of the about window
  arrow_up.png, arrow_down.png, arrow_up_off.png, arrow_down_off.png
                                               7x4 spin box arrows (skin.qss)
  check.png, check_off.png                     11x11 check box marks (skin.qss)
  back.bmp                                     520x148 24-bit waveform background
  icon.svg                                     the program's icon as a scalable picture
                                               (the desktop's menu entry; the build makes
                                               its PNG sizes from it)

Only the Python standard library is used; the output is the same byte for byte
on every run. The drawing is in drawing.py, each group of pictures in a module
of its own: button_pictures.py, bell_pictures.py, waveform_background.py.

    python3 make_assets.py
"""

import sys

sys.dont_write_bytecode = True  # nothing but the pictures is left beside the scripts

from bell_pictures import emblem_png, icon_svg, program_png  # noqa: E402
from button_pictures import (arrows_png, check_png, export_png, pause_png, play_png,  # noqa: E402
                             stop_png)
from waveform_background import back_bmp  # noqa: E402


def main():
    play_png()
    pause_png()
    stop_png()
    export_png()
    program_png()
    emblem_png()
    arrows_png()
    check_png()
    back_bmp()
    icon_svg()


if __name__ == "__main__":
    main()
