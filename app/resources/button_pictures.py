"""The window's button pictures (play, pause, stop and the export's), the spin boxes' arrows
and the check boxes' marks."""

from drawing import (OUTLINE, SHADOW, Canvas, Circle, Ellipse, Polygon, Polyline, RoundRect, gloss,
                     outlined, rgb, vgrad)


def play_png():
    c = Canvas(32, 32)
    tri = [(11.0, 7.5), (11.0, 24.5), (25.0, 16.0)]
    inner = Polygon(tri)
    outer = inner | Polyline(tri, 1.1, closed=True)
    outlined(c, outer, inner, vgrad(7, 25, "#a6d45c", "#4f8a1f"), outline=rgb("#2f4710"))
    gloss(c, inner & Ellipse(14.0, 10.0, 9.0, 6.5), 7, 16)
    c.save_png("play.png")


def pause_png():
    c = Canvas(32, 32)
    for x in (8.5, 18.5):
        outer = RoundRect(x, 7.0, x + 6.0, 25.0, 2.0)
        inner = RoundRect(x + 1.1, 8.1, x + 4.9, 23.9, 1.2)
        outlined(c, outer, inner, vgrad(7, 25, "#ffd27a", "#c8841f"), outline=rgb("#5e3d0c"))
        gloss(c, inner, 8, 16)
    c.save_png("pause.png")


def stop_png():
    c = Canvas(32, 32)
    outer = RoundRect(8.0, 8.0, 24.0, 24.0, 3.0)
    inner = RoundRect(9.1, 9.1, 22.9, 22.9, 2.2)
    outlined(c, outer, inner, vgrad(8, 24, "#f08a66", "#b03e22"), outline=rgb("#5a1f10"))
    gloss(c, inner, 9, 17)
    c.save_png("stop.png")

def export_png():
    """A phone with a note on its screen and a round 'get' badge with a down arrow."""
    c = Canvas(32, 32)
    body = RoundRect(4.5, 1.5, 20.5, 29.5, 3.5)
    c.draw(body.moved(0.8, 1.0), SHADOW)
    c.draw(body, OUTLINE)
    c.draw(RoundRect(5.5, 2.5, 19.5, 28.5, 2.6), vgrad(2, 29, "#7a5a2c", "#3c2a10"))
    screen = RoundRect(6.8, 5.0, 18.2, 24.5, 1.0)
    c.draw(screen, vgrad(5, 25, "#fff4d6", "#efc373"))
    gloss(c, screen & Ellipse(9.0, 5.0, 12.0, 8.0), 5, 13, 0.6)
    c.draw(Polyline([(11.0, 3.6), (14.0, 3.6)], 0.55), rgb("#c9ad7c"))
    c.draw(Circle(12.5, 26.6, 1.1), rgb("#c9ad7c"))
    # an eighth note on the screen
    note = rgb("#5a3a0e")
    c.draw(Ellipse(10.6, 19.4, 2.3, 1.7, -20.0), note)
    c.draw(Polyline([(12.5, 18.9), (12.5, 9.2)], 0.6), note)
    c.draw(Polyline([(12.5, 9.2), (14.8, 11.0), (15.6, 13.6)], 0.65), note)
    # the badge
    badge = Circle(23.5, 23.0, 7.3)
    c.draw(badge.moved(0.6, 0.9), SHADOW)
    c.draw(badge, rgb("#2f4710"))
    disc = Circle(23.5, 23.0, 6.2)
    c.draw(disc, vgrad(16, 30, "#a6d45c", "#4f8a1f"))
    gloss(c, disc & Ellipse(23.5, 18.5, 6.0, 4.2), 16, 23, 0.5)
    white = rgb("#fffdf6")
    c.draw(Polyline([(23.5, 18.6), (23.5, 26.0)], 1.05), white)
    c.draw(Polyline([(20.3, 23.0), (23.5, 26.4), (26.7, 23.0)], 1.05), white)
    c.save_png("export.png")


def arrows_png():
    for name, colour in (("arrow_%s.png", "#5a4220"), ("arrow_%s_off.png", "#b8a583")):
        for way, pts in (("up", [(0.0, 4.0), (3.5, 0.2), (7.0, 4.0)]),
                         ("down", [(0.0, 0.0), (3.5, 3.8), (7.0, 0.0)])):
            c = Canvas(7, 4)
            c.draw(Polygon(pts), rgb(colour))
            c.save_png(name % way)


def check_png():
    for name, colour in (("check.png", "#6a4510"), ("check_off.png", "#b8a583")):
        c = Canvas(11, 11)
        c.draw(Polyline([(2.0, 5.6), (4.4, 8.2), (9.0, 2.4)], 1.05), rgb(colour))
        c.save_png(name)
