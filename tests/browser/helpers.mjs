// Shared pieces of the browser tests: starting our own servers and Debian's Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const buildDir = process.env.BUILD_DIR || path.resolve(import.meta.dirname, '../../build');

// A fresh directory under the system temp directory.
export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vx-browser-'));
}

// Starts the wizard fixture on a fresh installation directory.
export function startWizard(args = []) {
  const targetDir = tempDir();
  const server = startServer('tests/wizard_fixture', ['--target-dir', targetDir, ...args]);
  const stop = server.stop;
  server.stop = () => { stop(); fs.rmSync(targetDir, { recursive: true, force: true }); };
  return server;
}

// Starts a program that prints "PORT <n>" once it listens; resolves with the port.
export function startServer(program, args = []) {
  const child = spawn(path.join(buildDir, program), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /PORT (\d+)/.exec(output);
      if (match) resolve(Number(match[1]));
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => reject(new Error(`${program} exited with ${code}: ${output}`)));
  });
  return { child, port, output: () => output, stop: () => child.kill() };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Fills the configuration form with valid values; `overrides` replaces some of them.
export async function fillConfigForm(page, overrides = {}) {
  const values = {
    AppAddr: ':8080',
    AdminName: '管理员',
    AdminUsername: 'root',
    AdminPassword: 'secret1',
    AdminConfirmPassword: 'secret1',
    DbName: 'iot',
    DbUsername: 'iot',
    DbPassword: 'db-password',
    ...overrides,
  };
  for (const [name, value] of Object.entries(values)) {
    await page.fill(`#${name}`, value);
  }
}
