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

// Runs a program to its end; resolves with its output, rejects on a non-zero exit.
export function runProgram(program, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => (code === 0 ? resolve(output) : reject(new Error(`${program}: ${output}`))));
    // A program that ends without reading its input closes the pipe; that is not a failure.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// Writes the sample release into `dir`; `corrupt` names a file whose digest is made wrong.
export function writeSampleRelease(dir, { corrupt = '', migrations = false, failingMigration = false } = {}) {
  const args = ['--out', dir, '--standin', path.join(buildDir, 'tests/standin-system'),
    '--tool', path.join(buildDir, 'vx-handoff')];
  if (corrupt) args.push('--corrupt', corrupt);
  if (migrations) args.push('--with-migrations');
  if (failingMigration) args.push('--failing-migration');
  return runProgram(path.join(buildDir, 'tests/sample_release'), args);
}

// The release service over a sample release, and an installation directory seeded for it.
// `requestLog`, when given, is a file where the service writes the path of every file request.
export async function startReleaseAndSeed(releaseDir, installDir, delayMs = 0, requestLog = '') {
  const secretFile = path.join(releaseDir, 'secret');
  fs.writeFileSync(secretFile, 'browser-secret');
  const service = startServer('tests/release_service',
    ['--dir', releaseDir, '--access-key', 'browser-ak', '--secret-file', secretFile, '--delay-ms', String(delayMs),
      ...(requestLog ? ['--request-log', requestLog] : [])]);
  const port = await service.port;
  await runProgram(path.join(buildDir, 'vx-handoff'),
    ['seed', '-dir', installDir, '-server-url', `http://127.0.0.1:${port}`, '-access-key', 'browser-ak',
      '-secret-stdin'], 'browser-secret');
  return service;
}

// A port that was free a moment ago.
export async function freePort() {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the installer; resolves once it answers.
export async function startInstaller(port, targetDir, extraArgs = []) {
  const child = spawn(path.join(buildDir, 'installer'),
    ['-addr', `127.0.0.1:${port}`, '-target-dir', targetDir, ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/`, { redirect: 'manual' });
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return { child, exited, output: () => output };
}
