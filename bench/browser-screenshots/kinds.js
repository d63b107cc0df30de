"use strict";
// The screenshots users take besides a phone's screen: long scrolling
// captures, desktop chat windows at 100%, 125% and 150% (13–14 px text), and
// chats in Traditional Chinese. Each record's "shot" names its kind, which
// bench_ocr_accuracy prints apart.

const { hash, Random, FONTS, sceneOf } = require("./generate");

const traditional = [
  "你今天下班後有空嗎？我們去吃火鍋吧",
  "好啊，幾點見？",
  "車被人刮了，對方跑了，修車要兩千三",
  "別擔心，保險應該會賠的",
  "我剛到捷運站，大概十分鐘後到",
  "週末要不要一起去看電影？",
  "這家餐廳的牛肉麵真的很好吃",
  "謝謝你昨天幫我搬家，改天請你喝咖啡",
  "報告明天早上九點前要交",
  "聽說颱風要來了，記得關好窗戶",
  "我媽說過年一起回家吃團圓飯",
  "你上次推薦的那本書我看完了，很感動",
  "會議改到下午三點，請準時參加",
  "今天好冷，出門記得多穿一件外套",
  "生日快樂！祝你天天開心",
  "我們的紀念日快到了，你想怎麼過？",
];

const font = (key) => FONTS.find((f) => f.key === key);
const TC = { key: "notosanstc", family: "Noto Sans CJK TC", weight: 400 };

function kindJobs(seed) {
  const jobs = [];
  const looks = ["green", "blue", "dark", "avatars", "sms", "gradient"];
  // Long captures: 1080 wide, 6,000 to 9,000 tall, at scale 2.8 to 3.
  for (let i = 0; i < 6; ++i) {
    const name = `long-${looks[i]}-${i + 1}`;
    const rnd = new Random(hash(`${seed}/${name}`));
    // Scales whose page width is a whole number of points, as the browser needs.
    const scale = [2.8125, 2.88, 3][i % 3];
    const points = Math.min(Math.floor(9000 / scale / 400), Math.ceil(6000 / scale / 400) + rnd.int(3)) * 400;
    const height = points * scale;
    const f = font(["notosans", "wqymicro", "notolight"][i % 3]);
    const scene = sceneOf(looks[i], f, rnd, i % 2 === 1, 160);
    jobs.push({ name, seed, font: f, screen: [1080, height, scale], format: i === 4 ? "jpeg" : "png", quality: 82, shot: "long", scene });
  }
  // One of a common phone's width, 1170 × 8,400, the size the memory is measured on.
  {
    const name = "long-avatars-7";
    const rnd = new Random(hash(`${seed}/${name}`));
    jobs.push({ name, seed, font: font("wqyzen"), screen: [1170, 8400, 3], format: "png", shot: "long",
                scene: sceneOf("avatars", font("wqyzen"), rnd, true, 160) });
  }
  // Desktop chat windows, two at each scale; their text is 13 or 14 px.
  [1, 1, 1.25, 1.25, 1.5, 1.5].forEach((scale, i) => {
    const name = `desktop-${Math.round(scale * 100)}-${i + 1}`;
    const rnd = new Random(hash(`${seed}/${name}`));
    const f = font(["notosans", "wqymicro"][i % 2]);
    const scene = { ...sceneOf(["green", "blue"][i % 2], f, rnd, false), desktop: true, body: i % 2 ? 13 : 14 };
    const [w, h] = [[900, 640], [760, 700]][i % 2];
    jobs.push({ name, seed, font: f, screen: [Math.round(w * scale), Math.round(h * scale), scale], format: "png",
                shot: `desktop-${Math.round(scale * 100)}`, scene });
  });
  // Traditional Chinese on phones.
  for (let i = 0; i < 4; ++i) {
    const name = `traditional-${looks[i]}-${i + 1}`;
    const rnd = new Random(hash(`${seed}/${name}`));
    const scene = sceneOf(looks[i], TC, rnd, false);
    for (const item of scene.items) if (item.type === "text") { item.text = rnd.pick(traditional); delete item.quote; }
    scene.title = rnd.pick(["小美", "阿傑", "媽媽", "志明"]);
    jobs.push({ name, seed, font: TC, screen: [[1170, 2532, 3], [1080, 2400, 2.5], [1284, 2778, 3], [828, 1792, 2]][i],
                format: "png", shot: "traditional", scene });
  }
  return jobs;
}

module.exports = { kindJobs, traditional, TC };
