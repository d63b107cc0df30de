"use strict";
// The small pictures in tests/fixtures/ocr-browser: a few bubbles each, no
// phone chrome, each showing one thing a recogniser gets wrong.

const { Random, picture, FONTS } = require("./generate");

const font = (key) => (key === "notosanstc" ? require("./kinds").TC : FONTS.find((f) => f.key === key));

function fixtureJobs() {
  const rnd = new Random(20261217);
  const me = picture(rnd), a = picture(rnd), b = picture(rnd), c = picture(rnd);
  const job = (name, fontKey, height, scene, width = 360) => ({
    name, seed: 20261217, font: font(fontKey), screen: [width * 2, height * 2, 2], format: "png", exact: true,
    scene: { fontFamily: font(fontKey).family, fontWeight: font(fontKey).weight, bare: true, clock: "", title: "", battery: 50, ...scene },
  });
  return [
    job("gradient-wallpaper", "notosans", 200, {
      look: "gradient", avatars: false, senderStyle: "inside", quoteStyle: "inside", inlineTimes: true,
      wallpaper: "linear-gradient(165deg, hsl(95,45%,72%), hsl(45,55%,78%) 45%, hsl(200,45%,62%))",
      items: [
        { type: "text", side: "left", text: "周六的聚餐定在 18:30，老地方见", meta: "21:03", avatar: a },
        { type: "text", side: "right", text: "好的，我会准时到", meta: "21:05", avatar: me },
        { type: "text", side: "left", text: "记得带伞，下午有雨", meta: "21:06", avatar: a },
      ],
    }, 300),
    job("pattern-wallpaper", "wqymicro", 195, {
      look: "pattern", avatars: true, senderStyle: "inside", quoteStyle: "inside", inlineTimes: true,
      wallpaper: (() => {
        const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="90" height="90" viewBox="0 0 90 90" fill="none" stroke="hsla(20,35%,30%,0.22)" stroke-width="2">' +
          '<circle cx="15" cy="15" r="8"/><path d="M55 10l6 12 13 2-9 9 2 13-12-6-12 6 2-13-9-9 13-2z"/>' +
          '<path d="M20 60c5-8 15-8 15 0s-15 15-15 15-15-7-15-15 10-8 15 0z"/><rect x="55" y="55" width="22" height="16" rx="4"/></svg>';
        return `url("data:image/svg+xml;utf8,${encodeURIComponent(svg)}") 0 0 / 90px 90px repeat, hsl(200,30%,72%)`;
      })(),
      items: [
        { type: "text", side: "left", sender: "张伟", senderColor: "#C0392B", text: "大家好，周日爬山 9:00 集合", meta: "08:12", avatar: a },
        { type: "text", side: "left", sender: "李娜", senderColor: "#2E86C1", text: "收到，我带水和零食", meta: "08:15", avatar: b },
        { type: "text", side: "right", text: "我可能会晚到半小时", meta: "08:20", avatar: me },
      ],
    }),
    job("mixed-latin", "notosans", 175, {
      look: "blue", avatars: false, senderStyle: "above", quoteStyle: "inside",
      items: [
        { type: "text", side: "left", text: "Good morning! 今天的会议改到 10:30 了" },
        { type: "text", side: "right", text: "另外周五的 team building 改到下午 3 点" },
      ],
    }),
    job("emoji-inline", "notosans", 140, {
      look: "green", avatars: true, tails: true, senderStyle: "above", quoteStyle: "below",
      items: [
        { type: "text", side: "left", text: "今天好开心😂我们周末见", avatar: a },
        { type: "text", side: "right", text: "收到👌谢谢你", avatar: me },
      ],
    }),
    job("quoted-reply", "wqyzen", 220, {
      look: "avatars", avatars: true, tails: true, senderStyle: "above", quoteStyle: "inside",
      items: [
        { type: "text", side: "left", text: "好呀，我到时候提前五分钟到", avatar: a,
          quote: { sender: "我", text: "周六的聚餐定在 18:30" } },
        { type: "text", side: "right", text: "那就这么定了", avatar: me },
      ],
    }),
    job("group-senders", "notosans", 250, {
      look: "green", avatars: true, tails: true, senderStyle: "above", quoteStyle: "below",
      items: [
        { type: "text", side: "left", sender: "王芳芳", text: "会议纪要我发群里了", avatar: a },
        { type: "text", side: "left", sender: "Tony", text: "好的，辛苦了", avatar: b },
        { type: "text", side: "left", sender: "刘洋", text: "第 3 条我有点疑问", avatar: c },
      ],
    }),
    // Characters the neural reader cannot write (颱 說 週 嗎 擔) and ones it
    // knows but drops (廳 麵 鍋).
    job("traditional", "notosanstc", 210, {
      look: "blue", avatars: false, senderStyle: "above", quoteStyle: "inside",
      items: [
        { type: "text", side: "left", text: "聽說颱風週末會來，別擔心" },
        { type: "text", side: "right", text: "那家餐廳的麵和火鍋還去嗎？" },
        { type: "text", side: "left", text: "幫我跟媽說一聲，謝謝" },
      ],
    }),
  ];
}

module.exports = { fixtureJobs };
