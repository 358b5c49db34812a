// Prints, as JSON, the (tag, attribute, value) of every start tag attribute
// that names a link (a href, img src, link href, script src, iframe src,
// form action) in each HTML file given, as parse5's tokenizer reads it.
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

function linkPairs(html) {
  const out = [];
  let tokenizer = null;
  const ignore = () => {};
  const handler = {
    onStartTag(tag) {
      for (const a of tag.attrs)
        if (PAIRS.has(tag.tagName + ' ' + a.name))
          out.push([tag.tagName, a.name, a.value]);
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
