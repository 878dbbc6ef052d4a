// Loads the demo page in headless Chromium and checks what a visitor sees: every digit image
// loaded, the digits read as the count stored in the data file, and the count as SVG and GIF
// images at the size of their count, one higher per view; the chart of a counter's days, and the
// stats page, each row as the store holds it, on a phone's width too. Saves screenshots.
//
//   node browser.cjs PLAYWRIGHT_DIR URL ADMIN_BINARY DATA_FILE SCREENSHOT STATS_SCREENSHOT
const path = require('path');
const { execFileSync } = require('child_process');

const [playwrightDir, url, admin, dataFile, screenshot, statsShot] = process.argv.slice(2);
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
    const storedOf = (name) => {
      const out = execFileSync(admin, ['--data', dataFile, 'show', name, '--csv']).toString();
      return Number(out.trim().split('\n')[1].split(',')[1]);
    };
    // An image's natural size once it has loaded (0 x 0 when it failed).
    const sizeOf = (selector) => page.$eval(selector, (img) => ({
      loaded: img.complete && img.naturalWidth > 0, width: img.naturalWidth, height: img.naturalHeight,
    }));
    // The count as images from wickerbell.cgi: each loaded at the size its count gives (a blank
    // cell of 5 pixels each side, 18 per digit, 28 high; the badge 20 high), and each counter
    // one higher per view.
    const digitsWidth = (count, pad) => 10 + 18 * Math.max(String(count).length, pad);
    const imageCounters = [
      { selector: '#svg', name: 'svg demo', height: 28, pad: 4 },
      { selector: '#badge', name: 'badge demo', height: 20 },
      { selector: '#gif', name: 'gif demo', height: 28, pad: 4 },
    ];
    const imageReport = [];
    if (await page.$('#images')) {
      for (let view = 1; view <= 2; view += 1) {
        if (view === 2) {
          for (const c of imageCounters) c.before = storedOf(c.name);
          await page.reload({ waitUntil: 'load' });
        }
        for (const c of imageCounters) {
          const size = await sizeOf(c.selector);
          if (!size.loaded) fail(`the ${c.name} image did not load`);
          const stored = storedOf(c.name);
          if (c.before !== undefined && stored !== c.before + 1) {
            fail(`${c.name} went from ${c.before} to ${stored} in one view`);
          }
          if (size.height !== c.height) fail(`${c.name} is ${size.height} pixels high, not ${c.height}`);
          if (c.pad && size.width !== digitsWidth(stored, c.pad)) {
            fail(`${c.name} is ${size.width} pixels wide for ${stored}, not ${digitsWidth(stored, c.pad)}`);
          }
          if (view === 2) imageReport.push(`${c.name} ${c.before}->${stored} ${size.width}x${size.height}`);
        }
      }
    }
    // The counter wickerbell-http serves itself, as an image from another origin: counted once
    // by each load of the page, and as wide as the stored count's digits.
    const httpImage = await page.$('#http');
    let served = '';
    if (httpImage) {
      const size = await sizeOf('#http');
      const httpStored = storedOf('http demo');
      const views = imageReport.length > 0 ? 2 : 1;
      if (!size.loaded) fail('the wickerbell-http image did not load');
      if (httpStored !== 17 + views) fail(`wickerbell-http's counter went from 17 to ${httpStored} in ${views} loads`);
      if (size.width !== digitsWidth(httpStored, 1) || size.height !== 28) {
        fail(`wickerbell-http's image is ${size.width}x${size.height} for ${httpStored}`);
      }
      served = String(httpStored);
    }
    // The chart from wickerbell-http (count=0, so the count above is the page's only view).
    let chartReport = '';
    if (await page.$('#chart')) {
      const size = await sizeOf('#chart');
      if (!size.loaded || size.width !== 320 || size.height !== 120) {
        fail(`the chart is ${size.width}x${size.height}, loaded ${size.loaded}; not 320x120`);
      }
      chartReport = '; the chart 320x120';
    }
    await page.screenshot({ path: screenshot });
    // The metrics link: Prometheus's text format, with the hits counted, and reading it counts nothing.
    let metricsReport = '';
    if (await page.$('#metrics')) {
      const href = await page.$eval('#metrics', (link) => link.href);
      const before = execFileSync(admin, ['--data', dataFile, 'list', '--csv']).toString();
      const text = execFileSync('curl', ['-fsS', href]).toString();
      if (!/^wickerbell_hits_counted_total \d+$/m.test(text)) fail(`${href} shows no hits counted:\n${text.slice(0, 400)}`);
      if (execFileSync(admin, ['--data', dataFile, 'list', '--csv']).toString() !== before) fail('reading the metrics counted a view');
      metricsReport = '; the metrics link answers in Prometheus\'s format';
    }
    let statsReport = '';
    if (await page.$('#stats')) {
      const listed = () => execFileSync(admin, ['--data', dataFile, 'list', '--csv']).toString();
      const before = listed();
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#stats')]);
      const rows = await page.$$eval('tbody tr', (all) => all.map((row) => ({
        name: row.querySelector('th').textContent,
        cells: [...row.querySelectorAll('td')].map((cell) => cell.textContent.replace(/,/g, '')),
        sparkline: row.querySelector('svg') !== null,
      })));
      const stored = before.trim().split('\n').slice(1);
      if (rows.length !== stored.length) fail(`the stats page lists ${rows.length} counters, the store ${stored.length}`);
      for (const row of rows) {
        const total = String(storedOf(row.name));
        const days = execFileSync(admin, ['--data', dataFile, 'history', row.name, '--days', '1', '--csv'])
          .toString().trim().split('\n');
        const today = days[days.length - 1].split(',')[1];
        if (row.cells[0] !== total || row.cells[1] !== today || !row.sparkline) {
          fail(`the stats page shows ${row.name} ${row.cells.join(' ')}, the store ${total} ${today}`);
        }
      }
      if (listed() !== before) fail('opening the stats page counted a view');
      // On a phone's width the page itself does not scroll sideways (the table may, in its box).
      await page.setViewportSize({ width: 390, height: 700 });
      const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      if (pageWidth > 390) fail(`the stats page is ${pageWidth} pixels wide on a 390-pixel phone`);
      await page.setViewportSize({ width: 720, height: 420 });
      await page.screenshot({ path: statsShot, fullPage: true });
      statsReport = `; the stats page shows ${rows.length} counters as stored, screenshot ${statsShot}`;
    }
    // The badge page: a badge named in the page's address is made at its first view.
    let badgeReport = '';
    if (httpImage) {
      await page.goto(new URL('badges.html?name=e2e-badge', url).href, { waitUntil: 'load' });
      const size = await sizeOf('#new-badge');
      if (!size.loaded || size.height !== 20) fail(`the named badge is ${size.width}x${size.height}, loaded ${size.loaded}`);
      if (storedOf('demo-e2e-badge') !== 1) fail(`the named badge's counter holds ${storedOf('demo-e2e-badge')}, not 1`);
      badgeReport = '; a badge made by naming it';
    }
    console.log(`ok: the browser shows ${shown} in ${images.length - 2} loaded digit images` +
                (imageReport.length ? `; images ${imageReport.join(', ')}` : '') +
                (httpImage ? `; ${served} from wickerbell-http` : '') + chartReport +
                `; screenshot ${screenshot}` + metricsReport + statsReport + badgeReport);
  } finally {
    await browser.close();
  }
})().catch((error) => fail(error.stack || String(error)));
