// parse5's tokenizer walking one HTML file (attributes read, nothing
// built), the median of several rounds, printed as key=value figures for
// bench/html_links.py.
//   NODE_PATH=tests/node/node_modules node bench/parse5_scan.js page.html [ROUNDS]
'use strict';
const fs = require('fs');
const { Tokenizer } = require('parse5');

const file = process.argv[2];
const rounds = Number(process.argv[3] || 7);
const html = fs.readFileSync(file, 'latin1');
let items = 0;
const ignore = () => {};
const handler = {
  onStartTag(tag) { items += 1 + tag.attrs.length; },
  onEndTag() { items += 1; },
  onComment: ignore, onDoctype: ignore, onEof: ignore, onCharacter: ignore,
  onNullCharacter: ignore, onWhitespaceCharacter: ignore,
};
const times = [];
for (let r = 0; r < rounds; ++r) {
  items = 0;
  const start = process.hrtime.bigint();
  new Tokenizer({ sourceCodeLocationInfo: false }, handler).write(html, true);
  times.push(Number(process.hrtime.bigint() - start) / 1e9);
}
times.sort((a, b) => a - b);
const t = times[Math.floor(times.length / 2)];
const bytes = fs.statSync(file).size;
console.log(`bytes=${bytes} tags_and_attrs=${items} scan_s=${t.toFixed(6)} scan_mbps=${(bytes / 1e6 / t).toFixed(1)}`);
