// Opens local HTML files in headless Chromium and reports, per page, what a
// person browsing the copy offline would meet: requests that failed (images,
// style sheets, scripts, url() images of CSS), links to local files that do
// not exist, the element names of the page's DOM in document order, its
// event-handler attributes, and its images with whether each was drawn.
//   node check_pages.js CHROMIUM FILE... > report.json
'use strict';
const fs = require('fs');
const path = require('path');
const url = require('url');
const puppeteer = require('puppeteer-core');

function localPath(href) {
  const u = new URL(href);
  return decodeURIComponent(u.pathname);
}

async function checkPage(browser, file) {
  const page = await browser.newPage();
  const failed = [];
  page.on('requestfailed', (req) => {
    failed.push(req.url() + ' ' + (req.failure() ? req.failure().errorText : ''));
  });
  page.on('response', (res) => {
    if (res.status() >= 400)
      failed.push(res.url() + ' status ' + res.status());
  });
  // Escaped: a "\\", "%" or "#" in a name is part of it.
  await page.goto(url.pathToFileURL(file).href, { waitUntil: 'networkidle0', timeout: 20000 });
  const links = await page.$$eval('a[href]', (as) => as.map((a) => a.href));
  const elements = await page.$$eval('*', (all) => all.map((e) => e.tagName.toLowerCase()));
  const ids = await page.$$eval('[id]', (all) => all.map((e) => e.id));
  // Event-handler attributes, and every image with whether it was drawn.
  const handlers = await page.$$eval('*', (all) => all.flatMap(
    (e) => e.getAttributeNames().filter((n) => n.startsWith('on')).map((n) => e.tagName.toLowerCase() + ' ' + n)));
  const images = await page.$$eval('img', (all) => all.map(
    (i) => ({ src: i.currentSrc, drawn: i.complete && i.naturalWidth > 0 })));
  const broken = [];
  for (const href of links) {
    if (!href.startsWith('file:'))
      continue;
    const target = localPath(href);
    // A directory shows a listing offline, not the page the site served.
    if (!fs.existsSync(target) || fs.statSync(target).isDirectory())
      broken.push(href);
  }
  await page.close();
  return { failed, broken, links, elements, ids, handlers, images };
}

async function main() {
  const [chromium, ...files] = process.argv.slice(2);
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--no-first-run', '--allow-file-access-from-files'];
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: 'shell', args });
  const report = {};
  try {
    for (const file of files)
      report[file] = await checkPage(browser, path.resolve(file));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(report, null, 1) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
