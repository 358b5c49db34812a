// Prints, as JSON, the (tag, attribute, value) of every start tag attribute
// that names a link (a href, img src, link href, script src, iframe src,
// form action, and each candidate URL of img and source srcset) in each HTML
// file given, as parse5's tokenizer reads it.
// Elements whose content is raw text switch the tokenizer's state as the
// tree builder would.
'use strict';
const fs = require('fs');
const { Tokenizer, TokenizerMode } = require('parse5');

const PAIRS = new Set(['a href', 'img src', 'link href', 'script src', 'iframe src',
  'form action']);
const RAW_TEXT = {
  script: TokenizerMode.SCRIPT_DATA, style: TokenizerMode.RAWTEXT,
  xmp: TokenizerMode.RAWTEXT, iframe: TokenizerMode.RAWTEXT,
  noembed: TokenizerMode.RAWTEXT, noframes: TokenizerMode.RAWTEXT,
  textarea: TokenizerMode.RCDATA, title: TokenizerMode.RCDATA,
  plaintext: TokenizerMode.PLAINTEXT,
};

const SRCSET = new Set(['img srcset', 'source srcset']);

// The candidate URLs of a srcset value: runs of non-blanks, trailing commas
// dropped; the descriptors after a URL run to a comma outside parentheses.
function srcsetUrls(value) {
  const urls = [];
  const blank = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
  let i = 0;
  while (i < value.length) {
    while (i < value.length && (blank(value[i]) || value[i] === ','))
      i++;
    const start = i;
    while (i < value.length && !blank(value[i]))
      i++;
    let url = value.slice(start, i);
    const commaEnded = url.endsWith(',');
    url = url.replace(/,+$/, '');
    if (url)
      urls.push(url);
    if (commaEnded)
      continue;
    let depth = 0;
    for (; i < value.length; i++) {
      if (value[i] === '(') depth++;
      else if (value[i] === ')' && depth > 0) depth--;
      else if (value[i] === ',' && depth === 0) break;
    }
  }
  return urls;
}

function linkPairs(html) {
  const out = [];
  let tokenizer = null;
  const ignore = () => {};
  const handler = {
    onStartTag(tag) {
      for (const a of tag.attrs)
        if (PAIRS.has(tag.tagName + ' ' + a.name))
          out.push([tag.tagName, a.name, a.value]);
        else if (SRCSET.has(tag.tagName + ' ' + a.name))
          for (const url of srcsetUrls(a.value))
            out.push([tag.tagName, a.name, url]);
      const mode = RAW_TEXT[tag.tagName];
      if (mode !== undefined)
        tokenizer.state = mode;
    },
    onEndTag: ignore, onComment: ignore, onDoctype: ignore, onEof: ignore,
    onCharacter: ignore, onNullCharacter: ignore, onWhitespaceCharacter: ignore,
  };
  tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(html, true);
  return out;
}

const result = {};
for (const file of process.argv.slice(2))
  result[file] = linkPairs(fs.readFileSync(file, 'latin1'));
process.stdout.write(JSON.stringify(result));
