// The whole installation as an operator lives it: configuration, download, database, hand-over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  buildDir, fillConfigForm, freePort, launchBrowser, runProgram, startInstaller, startReleaseAndSeed,
  tempDir, writeSampleRelease,
} from './helpers.mjs';

const pgURL = process.env.VX_TEST_PG_URL;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function psql(database, sql) {
  const url = pgURL.replace(/\/[^/]*$/, `/${database}`);
  return runProgram('psql', ['-XAtq', url, '-c', sql]).then((out) => out.trim());
}

// A fresh database, the release, the seeded installation directory and the installer.
async function setUp(releaseOptions = {}) {
  assert.ok(pgURL, 'VX_TEST_PG_URL is not set: run through scripts/test.sh');
  const work = tempDir();
  const database = `e2e_${path.basename(work).replace(/[^a-z0-9]/gi, '').toLowerCase()}`;
  await psql('postgres', `CREATE DATABASE ${database}`);
  const releaseDir = path.join(work, 'release');
  const installDir = path.join(work, 'inst');
  fs.mkdirSync(installDir, { recursive: true });
  await writeSampleRelease(releaseDir, { migrations: true, ...releaseOptions });
  const requestLog = path.join(work, 'requests.log');
  const service = await startReleaseAndSeed(releaseDir, installDir, releaseOptions.delayMs, requestLog);
  const port = await freePort();
  const installer = await startInstaller(port, installDir);
  const pgPort = new URL(pgURL).port;
  return { work, database, releaseDir, installDir, service, port, installer, pgPort, requestLog,
    origin: `http://127.0.0.1:${port}`,
    async tearDown() {
      this.installer.child.kill('SIGKILL');
      service.stop();
      // The stand-in system outlives the installer that started it; ask it to stop, then make sure.
      try { await fetch(`http://127.0.0.1:${port}/shutdown`, { method: 'POST' }); } catch {}
      try { await runProgram('pkill', ['-f', `standin-system --dir . --addr 127.0.0.1:${port}`]); } catch {}
      await psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
      fs.rmSync(work, { recursive: true, force: true });
    } };
}

async function submitConfig(page, env, overrides = {}) {
  await page.goto(`${env.origin}/config`);
  await fillConfigForm(page, {
    AppAddr: `127.0.0.1:${env.port}`, AdminUsername: 'boss', AdminName: '老板', AdminPassword: 's3cret!x',
    AdminConfirmPassword: 's3cret!x', DbHost: '127.0.0.1', DbPort: env.pgPort, DbName: env.database,
    DbUsername: 'postgres', DbPassword: '', ...overrides,
  });
  await Promise.all([page.waitForURL(/\/setup$/), page.click('button[type=submit]')]);
}

async function fetchWhenUp(url) {
  for (let i = 0; i < 100; i++) {
    try { return await (await fetch(url)).text(); } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  return '';
}

test('a complete installation, checked from outside', async () => {
  const env = await setUp();
  try {
    const page = await browser.newPage();
    await submitConfig(page, env);
    await page.waitForSelector('#result:not(.hidden)', { timeout: 60000 });
    const rows = await page.$$eval('#resultContent .result-row .value', (list) => list.map((v) => v.textContent));
    assert.deepEqual(rows, ['http://127.0.0.1/device/', 'http://127.0.0.1/wap/', 'http://127.0.0.1/admin/', 'boss', 's3cret!x']);
    // The summary's addresses carry no port; the stand-in system serves them on the application address.
    const link = new URL(await page.getAttribute('#resultContent a', 'href'));
    assert.match(await fetchWhenUp(`${env.origin}${link.pathname}`), /设备充值端/);
    await page.click('#done');
    await page.waitForFunction(() => [...document.querySelectorAll('#log li.success')]
      .some((li) => li.textContent === '安装器已退出，可以关闭此页面。'));
    assert.equal(await env.installer.exited, 0);

    for (const file of ['start.sh', 'bin/standin-system', 'public/device/index.html', 'public/wap/index.html',
      'public/admin/index.html', '.handoff']) {
      assert.ok(fs.existsSync(path.join(env.installDir, file)), file);
    }
    assert.equal(fs.existsSync(path.join(env.installDir, '.installer')), false);
    assert.equal(await psql(env.database, 'SELECT version, dirty FROM iot_migrations'), '2|f');
    assert.equal(await psql(env.database, "SELECT to_regclass('iot_device') IS NOT NULL"), 't');
    assert.equal(await psql(env.database, 'CREATE EXTENSION IF NOT EXISTS pgcrypto; ' +
      "SELECT id, name, username, enabled, password = crypt('s3cret!x', password), password = crypt('other', password) FROM iot_admins"),
    '1|老板|boss|t|t|f');

    const shown = JSON.parse(await runProgram(path.join(buildDir, 'vx-handoff'), ['show', path.join(env.installDir, '.handoff')]));
    assert.equal(shown.Version, 'v1.0.0');
    assert.equal(shown.Configured, true);
    assert.deepEqual(shown.Components, { admin: '1.0.0', device: '1.0.0', wap: '1.0.0' });
    assert.equal(shown.Config.Admin.Password, '********');
    assert.equal(shown.Config.DB.Name, env.database);
    assert.equal(shown.Config.TargetDir, env.installDir);

    const log = env.installer.output();
    const order = ['提交安装配置', '安装配置已保存', '提交初始化执行', '请求安装清单', '开始安装系统文件',
      '开始安装组件文件', '准备数据库迁移', '执行数据库迁移 targetVersion=2', '超级管理员已写入', '管理员序列已同步',
      '保存安装交接文件', '安装完成 version=v1.0.0', '初始化执行完成', '正在关闭安装器 HTTP 服务', '正在启动系统'];
    let previous = -1;
    for (const line of order) {
      const at = log.indexOf(line);
      assert.ok(at > previous, `${line} out of order in\n${log}`);
      previous = at;
    }
    assert.doesNotMatch(log, /s3cret!x|browser-secret/);
  } finally {
    await env.tearDown();
  }
});

test('a dirty database reaches the page; after cleaning it a retry succeeds', async () => {
  const env = await setUp({ failingMigration: true });
  try {
    // A phone's width: the failure view must fit it too.
    const page = await browser.newPage({ viewport: { width: 390, height: 800 } });
    await submitConfig(page, env);
    await page.waitForSelector('#retry:not(.hidden)', { timeout: 60000 });
    const error = await page.$$eval('#log li.error', (list) => list.at(-1).textContent);
    assert.match(error, /^migration failed: relation "iot_missing" does not exist \(column 13\) in line 2: /);
    assert.equal(await psql(env.database, 'SELECT version, dirty FROM iot_migrations'), '3|t');

    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    await page.waitForSelector('#retry:not(.hidden)', { timeout: 60000 });
    assert.match(await page.$$eval('#log li.error', (list) => list.at(-1).textContent),
      /^数据库存在上次失败的迁移状态，版本：3。/);

    // The failure view: the way back to the form beside the retry, the steps, the overall line.
    assert.equal(await page.isVisible('#backToConfig'), true);
    assert.equal(await page.textContent('#backToConfig'), '返回修改配置');
    assert.equal(await page.getAttribute('.steps li[aria-current="step"]', 'id'), 'stepInstall');
    assert.match(await page.textContent('#overall'), /^总进度：已完成 (\d+) \/ \1 个文件，/);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.ok(await page.$$eval('#log li', (list) => list.every((li) => getComputedStyle(li).wordBreak !== 'break-all')));

    // The operator cleans the database, the release drops the broken migration, and the run
    // starts again from the form, which kept everything but the passwords.
    await psql(env.database, 'DROP TABLE iot_admins, iot_device, iot_migrations');
    await writeSampleRelease(env.releaseDir, { migrations: true });
    await Promise.all([page.waitForURL(/\/config$/), page.click('#backToConfig')]);
    assert.equal(await page.inputValue('#DbName'), env.database);
    assert.equal(await page.inputValue('#AdminPassword'), '');
    await submitConfig(page, env);
    await page.waitForSelector('#result:not(.hidden)', { timeout: 60000 });
    assert.equal(await psql(env.database, 'SELECT version, dirty FROM iot_migrations'), '2|f');
  } finally {
    await env.tearDown();
  }
});

for (const width of [1280, 390]) {
  test(`at ${width} px: a wrong database password fails after the downloads, the page says why and where; fixed in the form, the retry downloads nothing again`, async () => {
    // Each file answer waits a little, so the run is still going when the page is first looked at.
    const env = await setUp({ delayMs: 300 });
    const role = `${env.database}_owner`;
    try {
      await psql('postgres', `CREATE ROLE ${role} LOGIN PASSWORD 'right-db-pw'; ALTER DATABASE ${env.database} OWNER TO ${role}`);
      const page = await browser.newPage({ viewport: { width, height: 800 } });
      await submitConfig(page, env, { DbUsername: role, DbPassword: 'wrong-db-pw' });
      // While it runs: no empty footer bar, and the first log line whole in its box.
      const running = await page.evaluate(() => ({
        ended: !document.querySelector('#retry').classList.contains('hidden') ||
          !document.querySelector('#result').classList.contains('hidden'),
        footer: getComputedStyle(document.querySelector('#footer')).display,
      }));
      assert.deepEqual(running, { ended: false, footer: 'none' });
      const firstLine = await page.$eval('#log', (log) => {
        // Scrolled to its start (new lines scroll the list down), the first line shows whole.
        log.scrollTop = 0;
        const item = log.querySelector('li').getBoundingClientRect();
        return item.top >= log.getBoundingClientRect().top;
      });
      assert.ok(firstLine, 'the first log line is cut at the top');

      await page.waitForSelector('#retry:not(.hidden)', { timeout: 60000 });
      assert.match(await page.$$eval('#log li.error', (list) => list.map((li) => li.textContent).join('\n')), /password authentication failed/);
      // The page says it is over, and what went wrong in the operator's words.
      assert.equal(await page.textContent('#stageTitle'), '安装失败');
      assert.match(await page.textContent('#stageNote'), /重试/);
      assert.equal(await page.$eval('#log li.hint', (li) => li.textContent), '数据库连接失败：数据库用户名或数据库密码不正确');
      const heights = await page.$$eval('#footer .btn:not(.hidden)', (list) => list.map((b) => b.getBoundingClientRect().height));
      assert.equal(heights.length, 2);
      assert.equal(heights[0], heights[1]);
      const firstRun = fs.readFileSync(env.requestLog, 'utf8').trim().split('\n');
      assert.ok(firstRun.length >= 8, firstRun.join('\n'));

      // Back in the form, the two fields the failure concerns are marked.
      await Promise.all([page.waitForURL(/\/config\?mark=/), page.click('#backToConfig')]);
      assert.equal(await page.getAttribute('#DbUsername', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#DbPassword', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#DbHost', 'aria-invalid'), null);
      await submitConfig(page, env, { DbUsername: role, DbPassword: 'right-db-pw' });
      await page.waitForSelector('#result:not(.hidden)', { timeout: 60000 });
      assert.equal(await page.textContent('#stageTitle'), '安装完成');
      assert.match(await page.textContent('#stageNote'), /^已安装系统版本 v\d/);
      // Every file of the release has a digest: none was requested a second time, and the page
      // says so for each instead of a download at 100%.
      const allRequests = fs.readFileSync(env.requestLog, 'utf8').trim().split('\n');
      assert.deepEqual(allRequests, firstRun);
      const lines = await page.$$eval('#log li', (list) => list.map((li) => li.textContent));
      const skipped = lines.filter((text) => text.startsWith('系统文件 standin-system'));
      assert.equal(skipped.length, 1);
      assert.match(skipped[0], /^系统文件 standin-system：已校验，跳过下载（[\d.]+\u00a0[KM]?B）$/);
      assert.ok(!lines.some((text) => /下载：100%/.test(text)), lines.join('\n'));
      assert.match(env.installer.output(), /已校验，跳过下载 label=系统文件 standin-system/);
      assert.doesNotMatch(env.installer.output(), /right-db-pw|wrong-db-pw/);
      assert.equal(await psql(env.database, 'SELECT version, dirty FROM iot_migrations'), '2|f');
    } finally {
      await env.tearDown();
      await psql('postgres', `DROP ROLE IF EXISTS ${role}`);
    }
  });
}

test('an installer killed mid-download comes back with the held configuration', async () => {
  const env = await setUp({ delayMs: 150 });
  try {
    const page = await browser.newPage();
    await submitConfig(page, env);
    await page.waitForFunction(() => [...document.querySelectorAll('#log li')]
      .some((li) => /^系统文件 standin-system 下载：[1-9]/.test(li.textContent)), null, { timeout: 30000 });
    env.installer.child.kill('SIGKILL');
    await env.installer.exited;

    const restarted = await startInstaller(env.port, env.installDir);
    env.installer = restarted;
    await page.goto(`${env.origin}/`);
    assert.match(page.url(), /\/setup$/);
    await page.waitForSelector('#result:not(.hidden)', { timeout: 60000 });
    assert.match(restarted.output(), /安装交接状态已恢复 hasConfig=true installed=false/);
  } finally {
    await env.tearDown();
  }
});

// A release exported on a connected machine, installed with the release service gone: once in
// the wizard, once unattended. Neither run sends a request anywhere (the service's log of file
// requests does not grow, and it is stopped besides), and both say where the release comes from.
test('a release file installs with the release service stopped, in the wizard and unattended', async () => {
  const env = await setUp();
  const second = await setUp();
  try {
    const releaseFile = path.join(env.work, 'release.tar');
    const listing = () => fs.readdirSync(env.installDir, { recursive: true }).sort().map((name) => {
      const stat = fs.statSync(path.join(env.installDir, name));
      return `${name} ${stat.size} ${stat.mtimeMs}`;
    });
    const before = listing();
    const exported = await runProgram(path.join(buildDir, 'installer'),
      ['-export-release', releaseFile, '-target-dir', env.installDir]);
    assert.match(exported, /SHA-256：[0-9a-f]{64}/);
    assert.deepEqual(listing(), before, 'the export changed the installation directory');
    assert.deepEqual(fs.readdirSync(env.work).filter((name) => name.startsWith('release.tar')), ['release.tar']);
    const requestsAfterExport = fs.readFileSync(env.requestLog, 'utf8');
    env.service.stop();
    second.service.stop();

    // The wizard.
    env.installer.child.kill('SIGKILL');
    await env.installer.exited;
    env.installer = await startInstaller(env.port, env.installDir, ['-release-file', releaseFile]);
    const page = await browser.newPage();
    await submitConfig(page, env);
    await page.waitForSelector('#result:not(.hidden)', { timeout: 60000 });
    const log = await page.$$eval('#log li', (items) => items.map((li) => li.textContent));
    assert.ok(log.includes(`使用发布文件安装：${releaseFile}`), log.join('\n'));
    assert.match(env.installer.output(), /使用发布文件安装，不连接发布服务/);
    assert.match(fs.readFileSync(path.join(env.installDir, 'public/device/index.html'), 'utf8'), /设备充值端/);
    assert.equal(await psql(env.database, 'SELECT version, dirty FROM iot_migrations'), '2|f');

    // Unattended, into the second directory and database.
    second.installer.child.kill('SIGKILL');
    await second.installer.exited;
    const answers = path.join(second.work, 'answers.json');
    fs.writeFileSync(answers, JSON.stringify({
      AppAddr: `127.0.0.1:${second.port}`, AdminUsername: 'boss', AdminName: '老板',
      AdminPassword: 's3cret!x', AdminConfirmPassword: 's3cret!x', DbHost: '127.0.0.1',
      DbPort: String(second.pgPort), DbName: second.database, DbUsername: 'postgres', DbPassword: '',
      DbSchema: 'public', DbSslmode: 'disable', MQTTAddr: ':1883', RedisHost: 'localhost', RedisPort: '6379',
    }), { mode: 0o600 });
    const output = await runProgram(path.join(buildDir, 'installer'),
      ['-answers', answers, '-release-file', releaseFile, '-start', 'none', '-target-dir', second.installDir]);
    assert.match(output, /使用发布文件安装：/);
    assert.ok(fs.existsSync(path.join(second.installDir, 'bin/standin-system')));
    assert.equal(await psql(second.database, 'SELECT version, dirty FROM iot_migrations'), '2|f');

    assert.equal(fs.readFileSync(env.requestLog, 'utf8'), requestsAfterExport);
    assert.ok(!fs.existsSync(second.requestLog), 'the unattended run asked the stopped service');
  } finally {
    await env.tearDown();
    await second.tearDown();
  }
});
