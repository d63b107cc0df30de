#!/usr/bin/python3
"""Desktop chat windows whose text Pango and Cairo draw with subpixel (LCD)
antialiasing, as Windows and many Linux desktops draw it, with the lines
Pango laid out, for bench_ocr_accuracy. Another engine than Chromium and
the product's own.

Usage: desktop_lcd.py OUTPUT [--seed N] [--pair]
  --pair  draw instead the same few lines twice, greyscale and subpixel
          (grey.png, subpixel.png, lines.txt): the fixture of tests/fixtures/ocr-lcd
Needs python3-gi, python3-gi-cairo, gir1.2-pango-1.0 and the CJK fonts."""

import json
import os
import random
import sys

import cairo
import gi

gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Pango, PangoCairo  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

MESSAGES = [
    "车被人刮了，对方跑了，修车要两千三",
    "你今天下班后有空吗？我们去吃火锅吧",
    "好啊，几点见？",
    "我刚到地铁站，大概十分钟后到",
    "周末要不要一起去看电影？",
    "这家餐厅的牛肉面真的很好吃",
    "谢谢你昨天帮我搬家，改天请你喝咖啡",
    "报告明天早上九点前要交，别忘了",
    "Meeting moved to 3pm, 记得带电脑",
    "我妈说过年一起回家吃团圆饭",
    "你上次推荐的那本书我看完了，很感动",
    "今天好冷，出门记得多穿一件外套",
    "我们的纪念日快到了，你想怎么过？",
    "收到，我会准时到的",
    "她说周末再说，我也不知道怎么回",
    "OK 没问题，明天见",
]
NAMES = ["林晓", "王磊", "陈静", "小周"]
FONTS = ["Noto Sans CJK SC", "WenQuanYi Micro Hei"]


def options(subpixel):
    o = cairo.FontOptions()
    o.set_antialias(cairo.ANTIALIAS_SUBPIXEL if subpixel else cairo.ANTIALIAS_GRAY)
    o.set_subpixel_order(cairo.SUBPIXEL_ORDER_RGB)
    o.set_hint_style(cairo.HINT_STYLE_SLIGHT)
    o.set_hint_metrics(cairo.HINT_METRICS_ON)
    return o


def text_layout(cr, font, size, text, width, subpixel):
    layout = PangoCairo.create_layout(cr)
    PangoCairo.context_set_font_options(layout.get_context(), options(subpixel))
    layout.set_font_description(Pango.FontDescription(f"{font} {size}px"))
    layout.set_width(int(width * Pango.SCALE))
    layout.set_wrap(Pango.WrapMode.WORD_CHAR)
    layout.set_text(text, -1)
    return layout


def laid_lines(layout, x, y, kind):
    raw = layout.get_text().encode("utf-8")
    out = []
    for i in range(layout.get_line_count()):
        line = layout.get_line_readonly(i)
        text = raw[line.start_index:line.start_index + line.length].decode("utf-8").strip()
        _, logical = line.get_pixel_extents()
        baseline = layout.get_iter()
        for _ in range(i):
            baseline.next_line()
        top = y + baseline.get_line_extents()[1].y / Pango.SCALE
        if text:
            out.append({"text": text, "kind": kind, "box": [round(x), round(top), logical.width, round(logical.height)]})
    return out


def window(path, scale, font, body, subpixel, rnd, width=900, height=640):
    w, h = round(width * scale), round(height * scale)
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, w, h)  # opaque: subpixel text needs it
    cr = cairo.Context(surface)
    cr.set_source_rgb(0.96, 0.96, 0.96)
    cr.paint()
    lines = []
    # Title bar.
    cr.set_source_rgb(0.92, 0.92, 0.92)
    cr.rectangle(0, 0, w, 44 * scale)
    cr.fill()
    title = rnd.choice(NAMES)
    layout = text_layout(cr, font, 15 * scale, title, w, subpixel)
    cr.set_source_rgb(0.1, 0.1, 0.1)
    cr.move_to(20 * scale, 12 * scale)
    PangoCairo.show_layout(cr, layout)
    lines += laid_lines(layout, 20 * scale, 12 * scale, "title")
    y = 60 * scale
    while True:
        mine = rnd.random() < 0.45
        text = rnd.choice(MESSAGES)
        layout = text_layout(cr, font, body * scale, text, 420 * scale, subpixel)
        tw, th = layout.get_pixel_size()
        pad = 9 * scale
        if y + th + 2 * pad > h - 10 * scale:
            break
        bx = w - tw - 2 * pad - 60 * scale if mine else 60 * scale
        cr.set_source_rgb(*((0.58, 0.92, 0.41) if mine else (1, 1, 1)))
        cr.rectangle(bx, y, tw + 2 * pad, th + 2 * pad)
        cr.fill()
        cr.set_source_rgb(0.1, 0.1, 0.1)
        cr.move_to(bx + pad, y + pad)
        PangoCairo.show_layout(cr, layout)
        lines += laid_lines(layout, bx + pad, y + pad, "message")
        y += th + 2 * pad + 14 * scale
    surface.write_to_png(path)
    return w, h, lines


def record(path, shot, scale, font, subpixel, w, h, lines, seed):
    rec = {"image": os.path.basename(path), "look": "desktop-pango", "font": font.split()[0].lower(), "fontFamily": font,
           "shot": shot, "width": w, "height": h, "scale": scale, "format": "png", "seed": seed,
           "antialias": "subpixel" if subpixel else "grey", "requiredKinds": ["title", "message"], "optionalKinds": [],
           "lines": lines}
    with open(os.path.splitext(path)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump(rec, f, ensure_ascii=False, indent=1)


def main():
    args = sys.argv[1:]
    folder = args[0] if args else "/tmp/tandril-ocrset"
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 1
    os.makedirs(folder, exist_ok=True)
    if "--pair" in args:
        texts = MESSAGES[:5]
        for name, subpixel in (("grey", False), ("subpixel", True)):
            surface = cairo.ImageSurface(cairo.FORMAT_RGB24, 300, 24 * len(texts) + 12)
            cr = cairo.Context(surface)
            cr.set_source_rgb(1, 1, 1)
            cr.paint()
            cr.set_source_rgb(0.1, 0.1, 0.1)
            for i, text in enumerate(texts):
                layout = text_layout(cr, FONTS[0], 13, text, 290, subpixel)
                cr.move_to(8, 6 + 24 * i)
                PangoCairo.show_layout(cr, layout)
            surface.write_to_png(os.path.join(folder, name + ".png"))
        with open(os.path.join(folder, "lines.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(texts) + "\n")
        return
    for i, scale in enumerate([1, 1, 1.25, 1.25, 1.5, 1.5]):
        rnd = random.Random(f"{seed}/lcd/{i}")
        font = FONTS[i % 2]
        path = os.path.join(folder, f"lcd-{round(scale * 100)}-{i + 1}.png")
        w, h, lines = window(path, scale, font, 14 if i % 2 == 0 else 13, True, rnd)
        record(path, f"desktop-lcd-{round(scale * 100)}", scale, font, True, w, h, lines, seed)
        print(f"{os.path.basename(path)}\t{len(lines)} lines")


if __name__ == "__main__":
    main()
