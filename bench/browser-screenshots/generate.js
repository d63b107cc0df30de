#!/usr/bin/env node
"use strict";
// Draws phone chat screenshots in Chromium, each with the lines the browser
// laid out, for bench_ocr_accuracy. The pictures come from another engine
// than the product's own, so the recogniser cannot be tuned to its drawing.
//
// Usage: node generate.js [OUTPUT] [--seed N] [--only SUBSTRING] [--fixtures]
//   OUTPUT     folder for NAME.png|jpg|heic and NAME.json (default: /tmp/tandril-ocrset)
//   --seed N   the seed every choice follows (default 1); one seed, one set
//   --only S   draw only the screenshots whose name holds S
//   --format F draw every screenshot as F (png, jpeg or heic) instead of the set's mix
//   --fixtures draw the small test pictures of tests/fixtures/ocr-browser instead
//   --kinds    draw the long captures, desktop windows and Traditional Chinese chats of kinds.js instead
// Needs Debian's chromium, the CJK and emoji fonts and heif-enc (libheif-examples),
// and `npm ci` here for playwright-core. See README.md beside this file.

const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");
const texts = require("./texts");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const PAGE = "file://" + path.join(__dirname, "page.html");

// What the recogniser must find; the other kinds may be read or not.
const REQUIRED_KINDS = ["title", "timestamp", "sender", "message", "quote"];
const OPTIONAL_KINDS = ["status-bar", "chrome", "duration"];

const LOOKS = ["green", "blue", "dark", "gradient", "pattern", "avatars", "sms"];
const FONTS = [
  { key: "notosans", family: "Noto Sans CJK SC", weight: 400 },
  { key: "notolight", family: "Noto Sans CJK SC", weight: 300 },
  { key: "wqymicro", family: "WenQuanYi Micro Hei", weight: 400 },
  { key: "wqyzen", family: "WenQuanYi Zen Hei", weight: 400 },
  { key: "uming", family: "AR PL UMing CN", weight: 400 },
  { key: "ukai", family: "AR PL UKai CN", weight: 400 },
];
// Phone screens in device pixels and their scale.
const SCREENS = [
  [750, 1334, 2], [828, 1792, 2], [1080, 2340, 3], [1080, 2400, 2.5],
  [1170, 2532, 3], [1179, 2556, 3], [1284, 2778, 3], [1290, 2796, 3],
];
const VARIANTS = 3;

function mulberry32(seed) {
  let a = seed >>> 0;
  return function () {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hash(text) {
  let h = 2166136261;
  for (const c of text) h = Math.imul(h ^ c.codePointAt(0), 16777619);
  return h >>> 0;
}

class Random {
  constructor(seed) { this.next = mulberry32(seed); }
  int(n) { return Math.floor(this.next() * n); }
  pick(list) { return list[this.int(list.length)]; }
  chance(p) { return this.next() < p; }
  range(lo, hi) { return lo + this.next() * (hi - lo); }
}

function picture(rnd) {
  return {
    angle: rnd.int(360), h1: rnd.int(360), s1: 40 + rnd.int(50), l1: 35 + rnd.int(40),
    h2: rnd.int(360), s2: 30 + rnd.int(60), l2: 30 + rnd.int(50),
    spots: Array.from({ length: 3 }, () => ({ x: rnd.int(100), y: rnd.int(100), r: 25 + rnd.int(40), h: rnd.int(360) })),
  };
}

const SENDER_COLOURS = ["#C0392B", "#2E86C1", "#AF7AC5", "#D68910", "#17A589", "#CB4335", "#5B7FD6", "#E67E22"];

function wallpaper(look, rnd) {
  if (look === "gradient") {
    const h = rnd.int(360);
    const stops = [`hsl(${h},45%,72%)`, `hsl(${(h + 50) % 360},50%,78%)`, `hsl(${(h + 130) % 360},40%,64%)`];
    return { wallpaper: `linear-gradient(${150 + rnd.int(60)}deg, ${stops[0]}, ${stops[1]} 45%, ${stops[2]})` };
  }
  if (look === "pattern") {
    const h = rnd.int(360);
    const ink = `hsla(${(h + 180) % 360},35%,30%,0.22)`;
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="90" height="90" viewBox="0 0 90 90" fill="none" stroke="${ink}" stroke-width="2">` +
      '<circle cx="15" cy="15" r="8"/><path d="M55 10l6 12 13 2-9 9 2 13-12-6-12 6 2-13-9-9 13-2z"/>' +
      '<path d="M20 60c5-8 15-8 15 0s-15 15-15 15-15-7-15-15 10-8 15 0z"/><rect x="55" y="55" width="22" height="16" rx="4"/>' +
      '<path d="M40 45q5-6 10 0t10 0"/></svg>';
    const url = `url("data:image/svg+xml;utf8,${encodeURIComponent(svg)}")`;
    return { wallpaper: `${url} 0 0 / 90px 90px repeat, hsl(${h},30%,72%)` };
  }
  return {};
}

// The chat items of one screenshot, more than fit; the page keeps those that do.
function conversation(look, rnd, isGroup, partner, count = 40) {
  const items = [];
  const pool = isGroup ? texts.group.concat(texts.oneToOne.slice(0, 20)) : texts.oneToOne;
  const people = isGroup ? Array.from({ length: 5 }, () => rnd.pick(texts.senders)) : [];
  const colours = {};
  for (const p of people) colours[p] = SENDER_COLOURS[hash(p) % SENDER_COLOURS.length];
  const faces = {};
  const face = (who) => (faces[who] = faces[who] || picture(rnd));
  let hour = 8 + rnd.int(12), minute = rnd.int(60);
  const clock = () => {
    minute += 1 + rnd.int(9);
    if (minute >= 60) { minute -= 60; hour = (hour + 1) % 24; }
    return `${hour}:${String(minute).padStart(2, "0")}`;
  };
  let message = rnd.int(pool.length);
  for (let i = 0; i < count; ++i) {
    if (i === 0 || rnd.chance(0.14)) items.push({ type: "time", text: rnd.pick(texts.times) });
    const side = rnd.chance(0.45) ? "right" : "left";
    const sender = side === "left" && isGroup ? rnd.pick(people) : undefined;
    const base = { side, sender, senderColor: sender ? colours[sender] : undefined, avatar: face(side === "right" ? "me" : sender || "them"), meta: clock() };
    const roll = rnd.next();
    if (roll < 0.06) items.push({ ...base, type: "voice", seconds: 1 + rnd.int(59) });
    else if (roll < 0.11) items.push({ ...base, type: "picture", w: 120 + rnd.int(60), h: 110 + rnd.int(90), picture: picture(rnd) });
    else if (roll < 0.21) {
      const q = rnd.int(texts.quotes.length);
      const who = isGroup ? rnd.pick(people) : rnd.pick(["我", partner]);
      items.push({ ...base, type: "text", text: texts.replies[q % texts.replies.length],
                   quote: { sender: who, text: texts.quotes[q], color: colours[who] } });
    } else {
      items.push({ ...base, type: "text", text: pool[message] });
      message = (message + 1 + rnd.int(4)) % pool.length;
    }
    if ((look === "blue" || look === "sms") && side === "right" && rnd.chance(0.12)) items.push({ type: "receipt", text: rnd.pick(texts.receipts) });
  }
  return items;
}

function sceneOf(look, font, rnd, isGroup, count = 40) {
  const android = look === "sms" || look === "avatars" && rnd.chance(0.5);
  const title = isGroup ? `${rnd.pick(texts.groupNames)}(${3 + rnd.int(30)})` : rnd.pick(texts.names);
  const scene = {
    look, fontFamily: font.family, fontWeight: font.weight,
    clock: rnd.pick(texts.clocks),
    carrier: android ? rnd.pick(texts.carriers) : undefined,
    network: android || rnd.chance(0.3) ? rnd.pick(["5G", "4G", "LTE"]) : undefined,
    battery: 20 + rnd.int(80),
    title,
    titleFace: ["blue", "sms", "gradient", "pattern"].includes(look) ? picture(rnd) : undefined,
    subtitle: ["gradient", "pattern"].includes(look) ? rnd.pick(texts.subtitles) : undefined,
    placeholder: { blue: "iMessage", sms: "短信", gradient: "消息", pattern: "Message", avatars: "说点什么…" }[look],
    avatars: ["green", "dark", "gradient", "pattern", "avatars"].includes(look) && (look !== "gradient" || isGroup),
    senderStyle: ["gradient", "pattern"].includes(look) ? "inside" : "above",
    quoteStyle: ["green", "dark"].includes(look) ? "below" : "inside",
    inlineTimes: ["gradient", "pattern"].includes(look),
    tails: ["green", "dark", "avatars"].includes(look),
    items: conversation(look, rnd, isGroup, title, count),
    ...wallpaper(look, rnd),
  };
  scene.batteryText = android || rnd.chance(0.3) ? `${scene.battery}%` : undefined;
  return scene;
}

function heifEncode(png, out, quality) {
  const tmp = path.join(os.tmpdir(), `tandril-shot-${process.pid}.png`);
  fs.writeFileSync(tmp, png);
  try {
    execFileSync("heif-enc", ["-q", String(quality), "-o", out, tmp], { stdio: ["ignore", "ignore", "inherit"] });
  } finally {
    fs.unlinkSync(tmp);
  }
}

async function draw(browser, job, folder) {
  const [width, height, scale] = job.screen;
  const context = await browser.newContext({ viewport: { width: width / scale, height: height / scale }, deviceScaleFactor: scale });
  try {
    const page = await context.newPage();
    await page.goto(PAGE);
    const { fitted, lines } = await page.evaluate((scene) => window.renderScreen(scene), job.scene);
    if (job.exact && fitted !== job.scene.items.length) throw new Error(`${job.name}: ${fitted} of ${job.scene.items.length} items fit`);
    const clip = job.clip ? { x: 0, y: 0, width: width / scale, height: job.clip / scale } : undefined;
    const shotLines = clip ? lines.filter((l) => l.box[1] + l.box[3] <= job.clip) : lines;
    const base = path.join(folder, job.name);
    let file;
    if (job.format === "jpeg") {
      file = base + ".jpg";
      await page.screenshot({ path: file, type: "jpeg", quality: job.quality, clip });
    } else if (job.format === "heic") {
      file = base + ".heic";
      heifEncode(await page.screenshot({ type: "png", clip }), file, job.quality);
    } else {
      file = base + ".png";
      await page.screenshot({ path: file, type: "png", clip });
    }
    const record = {
      image: path.basename(file), look: job.scene.look, font: job.font.key, fontFamily: job.font.family, fontWeight: job.font.weight,
      shot: job.shot || "phone", width, height: job.clip || height, scale, format: job.format, quality: job.quality, seed: job.seed,
      browser: browser.version(), chatItems: fitted, requiredKinds: REQUIRED_KINDS, optionalKinds: OPTIONAL_KINDS,
      lines: shotLines,
    };
    fs.writeFileSync(base + ".json", recordText(record));
    return record;
  } finally {
    await context.close();
  }
}

// One key a line, one expected line a line: readable and easy to diff.
function recordText(record) {
  const head = Object.entries(record).filter(([k, v]) => k !== "lines" && v !== undefined).map(([k, v]) => ` ${JSON.stringify(k)}: ${JSON.stringify(v)}`);
  const lines = record.lines.map((l) => `  ${JSON.stringify(l)}`);
  return `{\n${head.join(",\n")},\n "lines": [\n${lines.join(",\n")}\n ]\n}\n`;
}

function setJobs(seed) {
  const jobs = [];
  let index = 0;
  for (const look of LOOKS) {
    for (const font of FONTS) {
      for (let variant = 1; variant <= VARIANTS; ++variant) {
        const name = `${look}-${font.key}-${variant}`;
        const rnd = new Random(hash(`${seed}/${name}`));
        const isGroup = look === "pattern" || (look !== "sms" && look !== "blue" && rnd.chance(0.4));
        // Screens and formats rotate so each look and font meets several of each.
        const screen = SCREENS[(index * 3 + LOOKS.indexOf(look)) % SCREENS.length];
        let format = "png", quality;
        if (index % 14 === 5) { format = "heic"; quality = 60 + rnd.int(21); }
        else if (index % 3 === 1) { format = "jpeg"; quality = 75 + rnd.int(11); }
        jobs.push({ name, seed, font, screen, format, quality, scene: sceneOf(look, font, rnd, isGroup) });
        ++index;
      }
    }
  }
  return jobs;
}

module.exports = { hash, Random, picture, sceneOf, LOOKS, FONTS, SCREENS, REQUIRED_KINDS, OPTIONAL_KINDS, PAGE, CHROMIUM, draw, setJobs, recordText };

async function main() {
  const args = process.argv.slice(2);
  let folder = "/tmp/tandril-ocrset", seed = 1, only = "", fixtures = false, format = "", kinds = false;
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === "--seed") seed = Number(args[++i]);
    else if (args[i] === "--only") only = args[++i];
    else if (args[i] === "--fixtures") fixtures = true;
    else if (args[i] === "--kinds") kinds = true;
    else if (args[i] === "--format") format = args[++i];
    else folder = args[i];
  }
  fs.mkdirSync(folder, { recursive: true });
  const ready = path.join(folder, "READY");
  fs.rmSync(ready, { force: true });
  const jobs = (fixtures ? require("./fixtures").fixtureJobs() : kinds ? require("./kinds").kindJobs(seed) : setJobs(seed))
    .filter((j) => j.name.includes(only));
  if (format) for (const j of jobs) [j.format, j.quality] = [format, format === "png" ? undefined : 80];
  const { chromium } = require("playwright-core");
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--font-render-hinting=none", "--disable-gpu"] });
  try {
    let lines = 0;
    for (const job of jobs) {
      const record = await draw(browser, job, folder);
      lines += record.lines.length;
      process.stdout.write(`${record.image}\t${record.lines.length} lines\n`);
    }
    fs.writeFileSync(ready, `${jobs.length} screenshots, ${lines} lines, seed ${seed}, ${browser.version()}\n`);
    process.stdout.write(`${jobs.length} screenshots in ${folder}\n`);
  } finally {
    await browser.close();
  }
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exit(1);
  });
}
