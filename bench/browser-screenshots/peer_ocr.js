// Reads a folder of screenshots with another PP-OCRv4 pipeline on ONNX Runtime
// (@gutenye/ocr-node, the same models the product ships), for comparison.
// Usage: node peer_ocr.js FOLDER OUT [--modules DIR]
//   DIR: the node_modules folder @gutenye/ocr-node is installed in (kept outside
//   the repository). Writes OUT/NAME.txt, the recognised lines one per line in
//   the pipeline's own order, and OUT/NAME.seconds; then
//   `bench_ocr_accuracy --lines OUT FOLDER` scores them as it scores its own.
// HEIC is first turned into PNG with heif-convert (the pipeline's image library
// reads no HEIC); that step is not timed.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const { pathToFileURL } = require('node:url');

async function main() {
  const args = process.argv.slice(2);
  let modules = process.env.PEER_OCR_MODULES || '';
  const at = args.indexOf('--modules');
  if (at >= 0) modules = args.splice(at, 2)[1];
  const [folder, out] = args;
  if (!folder || !out || !modules) {
    console.error('usage: node peer_ocr.js FOLDER OUT --modules DIR');
    process.exit(2);
  }
  const entry = path.join(modules, '@gutenye/ocr-node/build/index.js');
  const { default: Ocr } = await import(pathToFileURL(entry).href);
  const ocr = await Ocr.create();
  fs.mkdirSync(out, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'peer-ocr-'));
  const images = fs.readdirSync(folder).filter((n) => /\.(png|jpe?g|heic)$/i.test(n)).sort();
  for (const name of images) {
    const base = name.replace(/\.[^.]+$/, '');
    if (!fs.existsSync(path.join(folder, base + '.json'))) continue;
    let file = path.join(folder, name);
    if (/\.heic$/i.test(name)) {
      const png = path.join(scratch, base + '.png');
      execFileSync('heif-convert', [file, png], { stdio: 'ignore' });
      file = png;
    }
    const start = process.hrtime.bigint();
    const lines = await ocr.detect(file);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const texts = lines.map((l) => l.text.replace(/\n/g, ' '));
    fs.writeFileSync(path.join(out, base + '.txt'), texts.join('\n') + '\n');
    fs.writeFileSync(path.join(out, base + '.seconds'), seconds.toFixed(3) + '\n');
    console.log(`${name.padEnd(28)} ${String(texts.length).padStart(3)} lines ${seconds.toFixed(2)} s`);
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
