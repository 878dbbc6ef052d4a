// Opens the looks gallery in headless Chromium in the light and the dark colour scheme and checks
// every image: loaded, as high as its style is, as wide as its digits (SVG and GIF) or as its
// SVG says, and drawn differently in the two schemes exactly when it follows the page's scheme.
// Saves a screenshot per scheme.
//
//   node gallery.cjs PLAYWRIGHT_DIR URL SCREENSHOT_LIGHT SCREENSHOT_DARK
const path = require('path');

const [playwrightDir, url, lightShot, darkShot] = process.argv.slice(2);
const { chromium } = require(path.join(playwrightDir, 'node_modules', 'playwright-core'));

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

// The width and height the SVG's root element declares.
async function declaredSize(src) {
  const answer = await fetch(src);
  if (answer.status !== 200) fail(`${src} answered ${answer.status}`);
  const svg = await answer.text();
  const root = svg.slice(0, svg.indexOf('>'));
  const size = (name) => Number((root.match(new RegExp(` ${name}="([0-9.]+)"`)) || [])[1]);
  return { width: size('width'), height: size('height') };
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const shots = {};
  let checked = 0;
  try {
    for (const [scheme, screenshot] of [['light', lightShot], ['dark', darkShot]]) {
      const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1100, height: 700 } });
      const page = await context.newPage();
      // Why an image did not load, for the failure's message: the browser's error or the status.
      const trouble = new Map();
      page.on('requestfailed', (request) => trouble.set(request.url(), request.failure().errorText));
      page.on('response', (answer) => {
        if (answer.status() !== 200) trouble.set(answer.url(), `answered ${answer.status()}`);
      });
      await page.goto(url, { waitUntil: 'load' });
      const pageScheme = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
      if (pageScheme !== (scheme === 'dark')) fail(`the page is not in the ${scheme} scheme`);
      const images = await page.$$eval('img', (all) => all.map((img) => ({
        src: img.src, loaded: img.complete && img.naturalWidth > 0, width: img.naturalWidth,
        height: img.naturalHeight, wantHeight: Number(img.dataset.height),
        wantWidth: img.dataset.width ? Number(img.dataset.width) : 0, follows: img.dataset.scheme === 'auto',
      })));
      if (images.length < 40) fail(`the gallery shows ${images.length} images`);
      const elements = await page.$$('img');
      await page.evaluate(() => window.scrollTo(0, 0));
      shots[scheme] = [];
      for (const [i, image] of images.entries()) {
        if (!image.loaded) {
          // Every trouble seen, not only this address's: the browser may name it otherwise.
          const seen = [...trouble].map(([address, what]) => `${address}: ${what}`).join('; ');
          fail(`${scheme}: ${image.src} did not load (${images.filter((each) => each.loaded).length}` +
               ` of ${images.length} loaded; troubles seen: ${seen || 'none'})`);
        }
        if (image.height !== image.wantHeight) fail(`${scheme}: ${image.src} is ${image.height} high, not ${image.wantHeight}`);
        if (image.wantWidth && image.width !== image.wantWidth) {
          fail(`${scheme}: ${image.src} is ${image.width} wide, not ${image.wantWidth}`);
        }
        if (image.src.includes('.svg?')) {
          const declared = await declaredSize(image.src);
          if (declared.width !== image.width || declared.height !== image.height) {
            fail(`${scheme}: ${image.src} is ${image.width}x${image.height}, its SVG says ${declared.width}x${declared.height}`);
          }
        }
        // The image's inside, whole pixels only: its edges may share pixels with the page.
        const box = await elements[i].boundingBox();
        const x = Math.ceil(box.x) + 1, y = Math.ceil(box.y) + 1;
        const clip = { x, y, width: Math.floor(box.x + box.width) - 1 - x, height: Math.floor(box.y + box.height) - 1 - y };
        shots[scheme].push(await page.screenshot({ clip, fullPage: true }));
        checked += 1;
      }
      await page.screenshot({ path: screenshot, fullPage: true });
      await context.close();
    }
    const images = await (async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(url, { waitUntil: 'load' });
      const list = await page.$$eval('img', (all) => all.map((img) => ({ src: img.src, follows: img.dataset.scheme === 'auto' })));
      await context.close();
      return list;
    })();
    let switched = 0;
    for (const [i, image] of images.entries()) {
      const same = shots.light[i].equals(shots.dark[i]);
      if (image.follows && same) fail(`${image.src} looks the same on dark pages`);
      if (!image.follows && !same) fail(`${image.src} changes on dark pages, but its look is fixed`);
      if (image.follows) switched += 1;
    }
    console.log(`ok: ${checked} images loaded at their sizes in both schemes; ${switched} follow the scheme`);
  } finally {
    await browser.close();
  }
})().catch((error) => fail(error.stack || String(error)));
