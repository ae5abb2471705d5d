import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  fillConfigForm, freePort, launchBrowser, startInstaller, startReleaseAndSeed, tempDir,
  writeSampleRelease,
} from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('a failing run offers a retry, the retry installs and hands over to the system', async () => {
  const work = tempDir();
  const releaseDir = path.join(work, 'release');
  const installDir = path.join(work, 'inst');
  fs.mkdirSync(installDir, { recursive: true });
  await writeSampleRelease(releaseDir, { corrupt: 'device.zip' });
  const service = await startReleaseAndSeed(releaseDir, installDir);
  const port = await freePort();
  const installer = await startInstaller(port, installDir);
  const origin = `http://127.0.0.1:${port}`;
  try {
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    assert.match(page.url(), /\/config$/);
    await fillConfigForm(page, { AppAddr: `127.0.0.1:${port}` });
    await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);

    // The digest of device.zip is wrong: one error item and the retry button.
    await page.waitForSelector('#retry:not(.hidden)', { timeout: 30000 });
    const failed = await page.$$eval('#log li', (list) => list.map((li) => [li.className, li.textContent]));
    assert.ok(failed.some(([kind, text]) => kind === 'info' && text === '系统文件 start.sh 下载：100%（238\u00a0B / 238\u00a0B）'),
      JSON.stringify(failed));
    assert.ok(failed.some(([kind, text]) => kind === 'warning' && text.startsWith('文件校验未通过: device.zip，期望=0000')));
    const errors = failed.filter(([kind]) => kind === 'error');
    assert.equal(errors.length, 1);
    assert.match(errors[0][1], /^文件校验未通过：device\.zip，期望=0{64}，实际=[0-9a-f]{64}，url=http:\/\/127\.0\.0\.1:\d+\/files\/device\.zip\?sha256=0{64}&t=\d+$/);
    assert.equal(await page.isVisible('#done'), false);

    // The release is fixed; the retry reloads the page and runs again.
    await writeSampleRelease(releaseDir);
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    await page.waitForSelector('#result:not(.hidden)', { timeout: 30000 });
    const items = await page.$$eval('#log li', (list) => list.map((li) => [li.className, li.textContent]));
    assert.ok(items.some(([, text]) => /^组件 admin admin\.zip 下载：100%（\d+\u00a0B \/ \d+\u00a0B）$/.test(text)), JSON.stringify(items));
    assert.deepEqual(items.at(-1), ['success', '初始化完成']);
    const rows = await page.$$eval('#resultContent .result-row', (list) => list.map((row) =>
      [row.querySelector('.label').textContent, row.querySelector('.value').textContent]));
    assert.deepEqual(rows, [
      ['设备充值端：', 'http://127.0.0.1/device/'],
      ['二合一充值端：', 'http://127.0.0.1/wap/'],
      ['管理端/代理端：', 'http://127.0.0.1/admin/'],
      ['帐号', 'root'],
      ['密码', 'secret1'],
    ]);
    await page.click('#copy');
    await page.waitForFunction(() => document.querySelector('#copy').textContent === '已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      '设备充值端：http://127.0.0.1/device/\n二合一充值端：http://127.0.0.1/wap/\n' +
      '管理端/代理端：http://127.0.0.1/admin/\n帐号：root\n密码：secret1');

    // The installer has handed over: the stand-in system answers on the same address.
    let front = '';
    for (let i = 0; i < 100 && !front; i++) {
      try {
        front = await (await fetch(`${origin}/device/`)).text();
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    assert.match(front, /设备充值端/, installer.output());
    await page.click('#done');
    await page.waitForFunction(() => [...document.querySelectorAll('#log li.success')]
      .some((li) => li.textContent === '安装器已退出，可以关闭此页面。'));
    assert.equal(await installer.exited, 0);
    assert.match(installer.output(), /初始化执行失败 文件校验未通过/);
    assert.match(installer.output(), /正在启动系统 command=sh \.\/start\.sh/);
    assert.doesNotMatch(installer.output(), /secret1|browser-secret/);
    await context.close();
  } finally {
    installer.child.kill();
    service.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
