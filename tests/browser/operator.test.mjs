// What helps an operator before and after a failed run: the database check, marked fields,
// the step indicator, and pages that fit a phone's width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fillConfigForm, launchBrowser, startWizard } from './helpers.mjs';

const pgURL = process.env.VX_TEST_PG_URL;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function noHorizontalScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

for (const width of [1280, 390]) {
  test(`configuration page at ${width} px: database check, marked field, steps`, async () => {
    assert.ok(pgURL, 'VX_TEST_PG_URL is not set: run through scripts/test.sh');
    const server = startWizard();
    try {
      const port = await server.port;
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      await page.goto(`http://127.0.0.1:${port}/config`);
      assert.equal(await page.textContent('.steps li[aria-current="step"]'), '1 配置');
      assert.ok(await noHorizontalScroll(page));

      const pg = new URL(pgURL);
      // A role that does not exist: the server refuses its password.
      await fillConfigForm(page, {
        DbHost: pg.hostname, DbPort: pg.port, DbName: 'postgres', DbUsername: 'vx_nobody',
        DbPassword: 'wrong-browser-pass',
      });
      await page.click('#checkDb');
      await page.waitForFunction(() => document.querySelector('#dbCheckResult').textContent.startsWith('数据库连接失败'));
      // Said in the operator's words; both fields it names are marked.
      assert.equal(await page.getAttribute('#DbUsername', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#DbPassword', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#dbCheckResult', 'aria-live'), 'polite');
      assert.doesNotMatch(await page.textContent('#dbCheckResult'), /wrong-browser-pass/);

      // The trusted superuser with an empty password: the server's version.
      await page.fill('#DbUsername', 'postgres');
      await page.fill('#DbPassword', '');
      await page.click('#checkDb');
      await page.waitForFunction(() => document.querySelector('#dbCheckResult').textContent.startsWith('数据库连接正常'));
      assert.match(await page.textContent('#dbCheckResult'), /^数据库连接正常：PostgreSQL \d+/);
      assert.ok(await noHorizontalScroll(page));

      // The field a server message names is marked and focused, with a visible focus ring.
      await page.fill('#DbPort', '70000');
      await page.click('button[type=submit]');
      await page.waitForSelector('#formError:not(.hidden)');
      assert.match(await page.textContent('#formError'), /^数据库端口/);
      assert.equal(await page.getAttribute('#formError', 'role'), 'alert');
      assert.equal(await page.getAttribute('#DbPort', 'aria-invalid'), 'true');
      // The message stands next to its field, in view.
      const inView = await page.$eval('#formError', (element) => {
        const box = element.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight &&
          element.closest('.field') === document.getElementById('DbPort').closest('.field');
      });
      assert.ok(inView, 'the error text is not next to its field in view');
      const focused = await page.evaluate(() => {
        const element = document.activeElement;
        const style = getComputedStyle(element);
        return { id: element.id, outline: style.outlineStyle, border: style.borderTopColor };
      });
      assert.equal(focused.id, 'DbPort');
      assert.notEqual(focused.outline, 'none');
      assert.equal(focused.border, 'rgb(220, 38, 38)');

      // Fixed, the mark goes and the form is accepted.
      await page.fill('#DbPort', pg.port);
      await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);
      assert.equal(await page.getAttribute('.steps li[aria-current="step"]', 'id'), 'stepInstall');
    } finally {
      server.stop();
    }
  });
}
