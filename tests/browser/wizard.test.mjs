import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fillConfigForm, launchBrowser, startWizard } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('configuration page shows defaults, reports errors and leads to the setup page', async () => {
  const server = startWizard();
  try {
    const port = await server.port;
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    assert.match(page.url(), /\/config$/);
    assert.equal(await page.title(), '配置程序');

    const defaults = {
      AppAddr: ':1324', AdminName: '超级管理员', AdminUsername: 'admin', AdminPassword: '',
      AdminConfirmPassword: '', DbHost: 'localhost', DbPort: '5432', DbName: '', DbUsername: '',
      DbPassword: '', DbSchema: 'public', DbSslmode: 'disable', MQTTAddr: ':1883',
      RedisHost: 'localhost', RedisPort: '6379', RedisUsername: '', RedisDatabase: '0',
      RedisPassword: '',
    };
    for (const [name, value] of Object.entries(defaults)) {
      assert.equal(await page.inputValue(`#${name}`), value, name);
    }
    assert.equal(await page.isVisible('#formError'), false);

    await fillConfigForm(page, { AdminConfirmPassword: 'secret2' });
    await page.click('button[type=submit]');
    await page.waitForSelector('#formError:not(.hidden)');
    assert.equal(await page.textContent('#formError'), '超级管理员两次输入的密码不一致');

    // The server's message for a port it refuses, with the HTML-escaped detail shown as text.
    await fillConfigForm(page, { AdminConfirmPassword: 'secret1' });
    await page.fill('#MQTTAddr', '1883');
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#formError').textContent === 'MQTT 服务地址无效');

    await page.fill('#MQTTAddr', ':1883');
    await page.selectOption('#DbSslmode', 'require');
    await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);

    // Back on the form: stored values, empty passwords, and reset returns to the served values.
    await page.goto(`http://127.0.0.1:${port}/config`);
    assert.equal(await page.inputValue('#AppAddr'), ':8080');
    assert.equal(await page.inputValue('#DbSslmode'), 'require');
    assert.equal(await page.inputValue('#DbPassword'), '');
    await page.fill('#AppAddr', ':9999');
    await page.selectOption('#DbSslmode', 'allow');
    await page.click('button[type=reset]');
    assert.equal(await page.inputValue('#AppAddr'), ':8080');
    assert.equal(await page.inputValue('#DbSslmode'), 'require');
  } finally {
    server.stop();
  }
});

test('setup page parses the event stream, shows downloads and the result', async () => {
  const server = startWizard(['--fake-setup']);
  try {
    const port = await server.port;
    const origin = `http://127.0.0.1:${port}`;
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    await page.goto(`${origin}/config`);
    await fillConfigForm(page);
    await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);
    await page.waitForSelector('#result:not(.hidden)');

    const items = await page.$$eval('#log li', (list) => list.map((li) => [li.className, li.textContent]));
    assert.deepEqual(items, [
      ['info', '准备开始初始化...'],
      ['info', '开始下载安装清单'],
      ['info', 'system/app 下载：100%（1.50\u00a0KB / 1.50\u00a0KB）'],
      ['info', 'admin.zip 下载：3.00\u00a0MB'],
      ['info', 'not json'],
      ['warning', '校验提示: 注意'],
      ['success', '初始化完成'],
    ]);
    const rows = await page.$$eval('#resultContent .result-row',
      (list) => list.map((row) => [row.querySelector('.label').textContent, row.querySelector('.value').textContent]));
    assert.deepEqual(rows, [['管理后台：', 'http://127.0.0.1:1/admin/'], ['帐号', 'admin'], ['密码', 'secret1']]);
    const link = await page.$('#resultContent a');
    assert.equal(await link.getAttribute('href'), 'http://127.0.0.1:1/admin/');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);
    assert.equal(await page.isVisible('#done'), true);
    assert.equal(await page.isVisible('#retry'), false);

    await page.click('#copy');
    await page.waitForFunction(() => document.querySelector('#copy').textContent === '已复制');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, '管理后台：http://127.0.0.1:1/admin/\n帐号：admin\n密码：secret1');
    await page.waitForFunction(() => document.querySelector('#copy').textContent === '一键复制', null, { timeout: 5000 });
    assert.equal(await page.isDisabled('#copy'), false);

    // No installation completed here, so the wizard answers 400; any answer means it is gone.
    const shutdown = page.waitForRequest((request) => request.url().endsWith('/shutdown') && request.method() === 'POST');
    await page.click('#done');
    await shutdown;
    await page.waitForFunction(() => [...document.querySelectorAll('#log li.success')]
      .some((li) => li.textContent === '安装器已退出，可以关闭此页面。'));
    assert.equal(await page.isDisabled('#done'), true);
    await context.close();
  } finally {
    server.stop();
  }
});

test('setup page reports a refused run and offers a retry', async () => {
  const server = startWizard();
  try {
    const port = await server.port;
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/config`);
    await fillConfigForm(page);
    await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);
    await page.waitForSelector('#retry:not(.hidden)');
    // The fixture's release service address leads nowhere: the run fails with the client's text.
    const last = await page.$$eval('#log li', (list) => [list.at(-1).className, list.at(-1).textContent]);
    assert.equal(last[0], 'error');
    assert.match(last[1], /^Get "http:\/\/127\.0\.0\.1:1\/api\/license\/install": /);
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    await page.waitForSelector('#retry:not(.hidden)');
  } finally {
    server.stop();
  }
});
