#!/usr/bin/python3
"""Desktop chat windows drawn by PIL with FreeType (another engine than
Chromium, Pango and the product's own), with the lines as drawn, for
bench_ocr_accuracy: 1920-wide windows at 90% to 150% zoom of 13 px text,
a contact list beside the chat, bubbles whose lines run up to 80
characters, and chats in Traditional Chinese.

Usage: desktop_pil.py OUTPUT [--seed N]
       desktop_pil.py --fixtures OUTPUT   the pictures of tests/fixtures/ocr-desktop
Needs python3-pil and fonts-noto-cjk, fonts-wqy-zenhei, fonts-arphic-uming."""

import json
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

NOTO = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
FONTS = {
    # name: (file, face index of the Simplified face, of the Traditional face)
    "notosans": (NOTO, 2, 3),
    "wqyzen": ("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0, 0),
    "uming": ("/usr/share/fonts/truetype/arphic/uming.ttc", 0, 2),
}

SIMPLIFIED = [
    "车被人刮了，对方跑了，修车要两千三",
    "你今天下班后有空吗？我们去吃火锅吧",
    "好啊，几点见？",
    "我刚到地铁站，大概十分钟后到",
    "周末要不要一起去看电影？",
    "这家餐厅的牛肉面真的很好吃",
    "谢谢你昨天帮我搬家，改天请你喝咖啡",
    "报告明天早上九点前要交，别忘了",
    "Meeting moved to 3pm, 记得带电脑",
    "你上次推荐的那本书我看完了，很感动",
    "收到，我会准时到的",
    "她说周末再说，我也不知道怎么回",
    "OK 没问题，明天见",
    "建筑面积 78.5㎡，南北通透，总价 320 万",
    "我订了 G1234 次列车，明早 8:15 从北京南站出发",
]
LONG = [
    "我们试试明天早上 8:15 坐 G1234 次高铁去上海，中午在外滩附近吃饭，下午去看展览，晚上再回来，你看这样安排行不行呀",
    "妈妈说这周六中午十二点在老地方吃饭，记得带上给外婆买的降压药和那件新毛衣，还有上次借的那本书也顺便还给小姨吧",
    "Hi 小林，附件是第三季度的销售报告 v2.3，请在周五 17:30 之前看完并把意见发给我，有问题随时打我电话 138 0013 8000",
]
# 80 characters, spaces aside, some 1000 px at 13 px.
EIGHTY = "我们试试明天早上 8:15 坐 G1234 次高铁去上海，中午在外滩附近吃饭，下午去看展览，晚上再回来，你看这样安排行不行呀？要是下雨的话我们就改到下周日再去吧，好吗？"
TRADITIONAL = [
    "颱風要來了，記得把陽台的東西收進來",
    "週末要不要一起去看電影？我請客",
    "你說的那家餐廳我訂好位子了，晚上七點見",
    "別擔心，我會幫你處理好的",
    "這碗牛肉麵真的很好吃，下次再來",
    "謝謝你昨天幫我搬家，改天請你喝咖啡",
    "報告明天早上九點前要交，別忘了",
    "我剛到捷運站，大概十分鐘後到",
    "客廳的燈壞了，週六找師傅來修",
    "火鍋店的湯頭很濃，下次帶你去嚐嚐",
]
NAMES = ["林晓", "王磊", "陈静", "小周", "项目组", "妈妈", "张老师", "阿杰", "房东李先生", "羽毛球群"]
NAMES_TRADITIONAL = ["林曉", "王磊", "陳靜", "小週", "專案組", "媽媽", "張老師", "阿傑", "房東李先生", "羽毛球群"]
TIMES = ["09:30", "昨天 21:14", "星期二", "12:05", "08:41", "上午 10:02", "下午 3:45"]


def font(name, size, traditional=False):
    path, simplified, trad = FONTS[name]
    return ImageFont.truetype(path, size, index=trad if traditional else simplified)


def wrapped(text, face, width):
    lines, line = [], ""
    for c in text:
        if line and face.getlength(line + c) > width:
            lines.append(line)
            line = c.lstrip()
        else:
            line += c
    if line:
        lines.append(line)
    return lines


def put(draw, lines, xy, text, face, fill, kind):
    x, y = xy
    draw.text((x, y), text, font=face, fill=fill)
    left, top, right, bottom = draw.textbbox((x, y), text, font=face)
    lines.append({"text": " ".join(text.split()), "kind": kind, "box": [left, top, right - left, bottom - top]})


def window(zoom, face_name, rnd, traditional=False, long_lines=False, width=1920, height=1080, contacts=True):
    """One chat window: a contact list on the left (unless not `contacts`: a
    phone's screen), the chat on the right."""
    z = lambda v: round(v * zoom)  # noqa: E731
    image = Image.new("RGB", (width, height), (245, 245, 245))
    draw = ImageDraw.Draw(image)
    lines = []
    body = font(face_name, z(13), traditional)
    small = font(face_name, z(11), traditional)
    title_face = font(face_name, z(15), traditional)
    names = NAMES_TRADITIONAL if traditional else NAMES
    texts = TRADITIONAL if traditional else SIMPLIFIED
    side = z(250) if contacts else 0
    if contacts:
        draw.rectangle([0, 0, side, height], fill=(233, 233, 233))
    y = z(16)
    for name in names if contacts else []:
        if y + z(48) > height:
            break
        draw.rectangle([z(12), y, z(44), y + z(32)], fill=rnd.choice([(120, 160, 220), (230, 150, 90), (110, 190, 140)]))
        put(draw, lines, (z(54), y), name, body, (25, 25, 25), "sender")
        put(draw, lines, (z(54), y + z(18)), rnd.choice(texts)[:12], small, (150, 150, 150), "message")
        put(draw, lines, (side - z(48), y + z(2)), rnd.choice(TIMES[:1] + TIMES[4:5]), small, (170, 170, 170), "timestamp")
        y += z(56)
    draw.rectangle([side + 1, 0, width, z(52)], fill=(245, 245, 245))
    draw.line([side + 1, z(52), width, z(52)], fill=(220, 220, 220))
    put(draw, lines, (side + z(20), z(16)), rnd.choice(names), title_face, (20, 20, 20), "title")
    y = z(70)
    bubble = min(z(420), round((width - side) * 0.7)) if not long_lines else width - side - z(200)
    pad = z(9)
    count = 0
    # Each message once: a repeated line could pair with the wrong copy.
    queue = rnd.sample(texts, len(texts))
    longs = rnd.sample(LONG, len(LONG))
    while True:
        if count % 4 == 0:
            stamp = rnd.choice(TIMES)
            if y + z(40) > height:
                break
            w = draw.textlength(stamp, font=small)
            put(draw, lines, (side + (width - side - w) / 2, y), stamp, small, (160, 160, 160), "timestamp")
            y += z(28)
        mine = rnd.random() < 0.45
        if long_lines and count % 2 == 0 and longs:
            text = longs.pop()
        elif queue:
            text = queue.pop()
        elif contacts:
            break
        else:  # a long capture runs through the messages again
            queue = rnd.sample(texts, len(texts))
            text = queue.pop()
        rows = wrapped(text, body, bubble)
        row = z(20)
        tw = max(draw.textlength(r, font=body) for r in rows)
        th = row * len(rows)
        if y + th + 2 * pad > height - z(12):
            break
        bx = width - tw - 2 * pad - z(60) if mine else side + z(60)
        draw.rounded_rectangle([bx, y, bx + tw + 2 * pad, y + th + 2 * pad], radius=z(4),
                               fill=(149, 236, 105) if mine else (255, 255, 255))
        for i, r in enumerate(rows):
            put(draw, lines, (bx + pad, y + pad + i * row), r, body, (25, 25, 25), "message")
        y += th + 2 * pad + z(14)
        count += 1
    return image, lines


def record(folder, name, shot, face_name, zoom, image, lines, seed, form="png"):
    path = os.path.join(folder, name + "." + {"png": "png", "jpeg": "jpg"}[form])
    if form == "png":
        image.save(path, optimize=True)
    else:
        image.save(path, quality=85)
    rec = {"image": os.path.basename(path), "look": "desktop-pil", "font": face_name, "shot": shot, "width": image.width,
           "height": image.height, "scale": zoom, "format": form, "seed": seed,
           "requiredKinds": ["title", "timestamp", "sender", "message"], "optionalKinds": [], "lines": lines}
    with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(rec, f, ensure_ascii=False, indent=1)
    print(f"{os.path.basename(path)}\t{len(lines)} lines")


def main():
    args = sys.argv[1:]
    if "--fixtures" in args:
        folder = args[args.index("--fixtures") + 1]
        os.makedirs(folder, exist_ok=True)
        image, lines = window(0.9, "notosans", random.Random("fixture/desktop-90"))
        record(folder, "desktop-90", "desktop-90", "notosans", 0.9, image, lines, 1)
        image, lines = window(1.0, "notosans", random.Random("fixture/traditional-100"), traditional=True)
        record(folder, "traditional-100", "traditional-desktop", "notosans", 1.0, image, lines, 1)
        # One bubble of one line of 80 characters at 13 px in a strip of a
        # window: too wide for the reader to read at once.
        face = font("notosans", 13)
        image = Image.new("RGB", (1100, 120), (245, 245, 245))
        draw = ImageDraw.Draw(image)
        draw.rounded_rectangle([28, 60, 52 + face.getlength(EIGHTY), 94], radius=4, fill=(255, 255, 255))
        lines = []
        put(draw, lines, (40, 69), EIGHTY, face, (25, 25, 25), "message")
        record(folder, "line-80", "long-line", "notosans", 1, image, lines, 1)
        # The same bubble cut out of its window: a picture one line high.
        image = Image.new("RGB", (round(face.getlength(EIGHTY)) + 40, 44), (245, 245, 245))
        draw = ImageDraw.Draw(image)
        draw.rounded_rectangle([6, 6, image.width - 6, 38], radius=4, fill=(255, 255, 255))
        lines = []
        put(draw, lines, (20, 14), EIGHTY, face, (25, 25, 25), "message")
        record(folder, "line-cut-out", "long-line", "notosans", 1, image, lines, 1)
        return
    folder = args[0] if args else "/tmp/tandril-desktop"
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 1
    os.makedirs(folder, exist_ok=True)
    names = list(FONTS)
    for i, zoom in enumerate([0.9, 0.9, 0.9, 1.0, 1.25, 1.5]):
        face = names[i % len(names)]
        rnd = random.Random(f"{seed}/pil/{i}")
        image, lines = window(zoom, face, rnd)
        record(folder, f"pil-{round(zoom * 100)}-{i + 1}", f"desktop-{round(zoom * 100)}", face, zoom, image, lines, seed)
    for i, face in enumerate(names):
        rnd = random.Random(f"{seed}/pil-long/{i}")
        image, lines = window(1.0, face, rnd, long_lines=True)
        record(folder, f"pil-longlines-{i + 1}", "long-lines", face, 1.0, image, lines, seed)
    for i, face in enumerate(names):
        rnd = random.Random(f"{seed}/pil-trad/{i}")
        image, lines = window(1.0 + 0.25 * i, face, rnd, traditional=True)
        record(folder, f"pil-traditional-{i + 1}", "traditional-desktop", face, 1.0 + 0.25 * i, image, lines, seed)
    # A phone's long capture of 30,000 px at scale 3, as PNG and as JPEG.
    for i, form in enumerate(["png", "jpeg"]):
        rnd = random.Random(f"{seed}/pil-capture/{i}")
        image, lines = window(3.0, names[i], rnd, width=1290, height=30000, contacts=False)
        record(folder, f"pil-capture-{i + 1}", "long-30000", names[i], 3.0, image, lines, seed, form)


if __name__ == "__main__":
    main()
