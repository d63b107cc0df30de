"use strict";
// node --test   (the layout tests need Debian's chromium and `npm ci`; they are
// skipped without them)

const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const { LOOKS, FONTS, PAGE, CHROMIUM, setJobs, recordText } = require("./generate");

test("a record without a quality is still JSON", () => {
  const record = { image: "a.png", format: "png", quality: undefined, lines: [{ text: "晚安", kind: "message", box: [1, 2, 3, 4] }] };
  const back = JSON.parse(recordText(record));
  assert.deepStrictEqual(back, { image: "a.png", format: "png", lines: record.lines });
});

test("one seed gives one set, of every look and font, in the three formats", () => {
  const strip = (jobs) => JSON.stringify(jobs.map(({ font, ...rest }) => ({ ...rest, font: font.key })));
  const a = setJobs(1);
  assert.strictEqual(strip(a), strip(setJobs(1)));
  assert.notStrictEqual(strip(a), strip(setJobs(2)));
  assert.strictEqual(a.length, LOOKS.length * FONTS.length * 3);
  for (const look of LOOKS) for (const font of FONTS) assert.ok(a.some((j) => j.scene.look === look && j.font.key === font.key), `${look} ${font.key}`);
  const count = (f) => a.filter((j) => j.format === f).length;
  assert.ok(Math.abs(count("jpeg") - a.length / 3) <= 3, `jpeg ${count("jpeg")}`);
  assert.ok(count("heic") >= 3, `heic ${count("heic")}`);
  for (const j of a.filter((j) => j.format === "jpeg")) assert.ok(j.quality >= 75 && j.quality <= 85);
});

const haveBrowser = fs.existsSync(CHROMIUM) && fs.existsSync(`${__dirname}/node_modules/playwright-core`);

// Lays out `items` on a bare 300-pixel-wide screen and returns the lines the page reads back.
async function linesOf(items, look = "green") {
  const { chromium } = require("playwright-core");
  const browser = await chromium.launch({ executablePath: CHROMIUM });
  try {
    const page = await browser.newPage({ viewport: { width: 300, height: 600 }, deviceScaleFactor: 2 });
    await page.goto(PAGE);
    const scene = { look, fontFamily: "Noto Sans CJK SC", fontWeight: 400, bare: true, clock: "", title: "", battery: 50,
                   senderStyle: "above", quoteStyle: "inside", items };
    return await page.evaluate((s) => window.renderScreen(s), scene);
  } finally {
    await browser.close();
  }
}

test("the page reads back every line as the browser wrapped it", { skip: !haveBrowser }, async () => {
  const text = "其实我不是生气，只是觉得你最近好像总是很忙，我们都没怎么好好聊过天。Let me check my calendar tonight";
  const { fitted, lines } = await linesOf([{ type: "text", side: "left", text }]);
  assert.strictEqual(fitted, 1);
  assert.ok(lines.length >= 4, `${lines.length} lines`);
  assert.strictEqual(lines.map((l) => l.text).join("").replace(/ /g, ""), text.replace(/ /g, ""));
  for (let i = 1; i < lines.length; ++i) {
    const [above, below] = [lines[i - 1].box, lines[i].box];
    // Glyph boxes may overlap a little where the line height is below the font's.
    assert.ok(below[1] > above[1] + above[3] / 2, "each line below the one before");
  }
  // Latin wraps between words: no line ends or starts inside one.
  const words = new Set("Let me check my calendar tonight".split(" "));
  for (const l of lines) for (const w of l.text.split(/[\s，。]+/).filter((w) => /^[A-Za-z]+$/.test(w))) assert.ok(words.has(w), w);
});

test("emoji are left out of the text and noted on their line", { skip: !haveBrowser }, async () => {
  const { lines } = await linesOf([
    { type: "text", side: "right", text: "好开心😂周末见" },
    { type: "text", side: "left", sender: "张伟", text: "👍👍" },
  ]);
  assert.deepStrictEqual(lines.map((l) => [l.text, l.kind, l.emoji]), [
    ["好开心周末见", "message", ["😂"]],
    ["张伟", "sender", undefined],
  ]);
});

test("a quoted reply gives its quote lines before the reply", { skip: !haveBrowser }, async () => {
  const { lines } = await linesOf([
    { type: "text", side: "left", text: "好呀", quote: { sender: "李娜", text: "周六见？" } },
  ], "avatars");
  assert.deepStrictEqual(lines.map((l) => [l.text, l.kind]), [["李娜", "quote"], ["周六见？", "quote"], ["好呀", "message"]]);
});
