// Loads the demo page in headless Chromium and checks what a visitor sees: every digit image
// loaded, and the digits read as the count stored in the data file. Saves a screenshot.
//
//   node browser.cjs PLAYWRIGHT_DIR URL ADMIN_BINARY DATA_FILE SCREENSHOT
const path = require('path');
const { execFileSync } = require('child_process');

const [playwrightDir, url, admin, dataFile, screenshot] = process.argv.slice(2);
const { chromium } = require(path.join(playwrightDir, 'node_modules', 'playwright-core'));

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // A closed network: no background traffic, no sandbox as root.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 720, height: 420 } });
    await page.goto(url, { waitUntil: 'load' });
    const images = await page.$$eval('#home img', (all) => all.map((img) => ({
      src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0,
    })));
    if (images.length < 3) fail(`expected a row of digit images, found ${images.length}`);
    for (const image of images) {
      if (!image.loaded) fail(`image ${image.src} did not load`);
    }
    const shown = images.map((image) => (image.src.match(/\/(\d)a\.gif$/) || [])[1] || '').join('');
    const csv = execFileSync(admin, ['--data', dataFile, 'show', 'home', '--csv']).toString();
    const stored = csv.trim().split('\n')[1].split(',')[1];
    if (shown !== stored) fail(`the page shows ${shown}, the data file holds ${stored}`);
    const plain = (await page.textContent('#plain')).trim().split(/\s+/).pop();
    if (plain !== stored) fail(`plain digits show ${plain}, the data file holds ${stored}`);
    // The counter wickerbell-http serves itself, where the page has it: counted once by this
    // load, and showing what the data file holds afterwards.
    const frame = await page.$('#http');
    let served = '';
    if (frame) {
      const content = await (await frame.contentFrame()).textContent('body');
      served = content.trim().split(/\s+/).pop();
      const httpCsv = execFileSync(admin, ['--data', dataFile, 'show', 'http demo', '--csv']).toString();
      const httpStored = httpCsv.trim().split('\n')[1].split(',')[1];
      if (served !== httpStored) fail(`wickerbell-http shows ${served}, the data file holds ${httpStored}`);
      if (httpStored !== '18') fail(`wickerbell-http's counter went from 17 to ${httpStored} in one load`);
    }
    await page.screenshot({ path: screenshot });
    console.log(`ok: the browser shows ${shown} in ${images.length - 2} loaded digit images` +
                (frame ? `, ${served} from wickerbell-http` : '') + `; screenshot ${screenshot}`);
  } finally {
    await browser.close();
  }
})().catch((error) => fail(error.stack || String(error)));
