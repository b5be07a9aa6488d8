// Development server of the workbook add-in: serves the add-in's pages over
// HTTPS on 127.0.0.1 with the launcher's certificate. Plain Node.js, no
// packages.
//
//   node server.js --cert FILE --key FILE --port N --server-port N
//                  --logging-level LEVEL [--watchdog-port N]
//                  [--auth-token TOKEN] [--docs-port N]
//
// Prints one line once it listens. The access token is kept for the watchdog
// interface and is never printed.
//
// Switches for the launcher's tests, read from the environment:
//   QELVORA_ADDIN_TEST_GRANDCHILD=1     start a child process that idles
//   QELVORA_ADDIN_TEST_IGNORE_SIGTERM=1 ignore SIGTERM (the child too);
//                                       =grandchild: only the child ignores it
//   QELVORA_ADDIN_TEST_LISTEN_DELAY_MS=N  wait N ms before listening
//   QELVORA_ADDIN_TEST_EXIT_EARLY=CODE  write a few lines and exit with CODE
//                                       instead of listening
//   QELVORA_ADDIN_TEST_ECHO_ARGS=1      with EXIT_EARLY: also write the whole
//                                       command line (a careless server)
//   QELVORA_ADDIN_TEST_PID_FILE=PATH    write {"server": pid, "grandchild": pid}
'use strict';

const fs = require('fs');
const https = require('https');
const { spawn } = require('child_process');

const LEVELS = { DEBUG: 10, INFO: 20, WARNING: 30, ERROR: 40, CRITICAL: 50 };

function fail(message) {
  process.stderr.write(`add-in server: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const known = {
    '--cert': 'cert', '--key': 'key', '--port': 'port', '--server-port': 'serverPort',
    '--logging-level': 'loggingLevel', '--watchdog-port': 'watchdogPort',
    '--auth-token': 'authToken', '--docs-port': 'docsPort',
  };
  const options = { loggingLevel: 'INFO', serverPort: 8000, watchdogPort: 0, docsPort: 0, authToken: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = known[argv[i]];
    if (name === undefined) fail(`unknown option ${JSON.stringify(argv[i])}`);
    if (i + 1 >= argv.length) fail(`option ${argv[i]} needs a value`);
    options[name] = argv[i + 1];
  }
  for (const name of ['cert', 'key', 'port']) {
    if (options[name] === undefined) fail(`missing option for ${name}`);
  }
  for (const name of ['port', 'serverPort', 'watchdogPort', 'docsPort']) {
    const value = Number(options[name]);
    if (!Number.isInteger(value)) fail(`${name} must be an integer`);
    options[name] = value;
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
const env = process.env;
const threshold = LEVELS[String(options.loggingLevel).toUpperCase()] ?? LEVELS.INFO;
const log = (level, text) => {
  if (LEVELS[level] >= threshold) process.stdout.write(`[add-in server] ${level} ${text}\n`);
};

const ignoreTerm = env.QELVORA_ADDIN_TEST_IGNORE_SIGTERM === '1';
const childIgnoresTerm = ignoreTerm || env.QELVORA_ADDIN_TEST_IGNORE_SIGTERM === 'grandchild';
if (ignoreTerm) process.on('SIGTERM', () => log('INFO', 'SIGTERM ignored'));

let grandchild = null;

// The idle child says "ready" once its signal handling is in place, so that
// the server is ready only when the whole tree is.
function startGrandchild() {
  const body = (childIgnoresTerm ? "process.on('SIGTERM', () => {});" : '') +
    "process.stdout.write('ready\\n'); setInterval(() => {}, 1000);";
  grandchild = spawn(process.execPath, ['-e', body], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve) => {
    grandchild.stdout.once('data', resolve);
    grandchild.once('exit', resolve);
  });
}

function exitEarly() {
  const code = Number(env.QELVORA_ADDIN_TEST_EXIT_EARLY);
  process.stdout.write('add-in server: starting\n');
  if (env.QELVORA_ADDIN_TEST_ECHO_ARGS === '1') {
    process.stderr.write(`add-in server: command line ${process.argv.join(' ')}\n`);
  }
  process.stderr.write(`add-in server: cannot start, exiting with code ${code}\n`);
  process.exit(code);
}

let tls;
try {
  tls = { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) };
} catch (err) {
  fail(`cannot read the certificate: ${err.message}`);
}

const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Qelvora add-in</title></head>
<body><div id="app">Qelvora add-in</div></body></html>
`;

const server = https.createServer(tls, (req, res) => {
  log('DEBUG', `${req.method} ${req.url}`);
  const path = req.url.split('?')[0];
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET, HEAD' });
    res.end();
  } else if (path === '/' || path === '/taskpane.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  } else if (path === '/health') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ status: 'ok' }));
  } else if (path === '/config') {
    // What the add-in needs to reach the other processes; never the token.
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      serverPort: options.serverPort,
      watchdogPort: options.watchdogPort || null,
      docsPort: options.docsPort || null,
      loggingLevel: options.loggingLevel,
    }));
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  }
});

server.on('error', (err) => {
  const reason = err.code === 'EADDRINUSE' ? `port ${options.port} is already in use` : err.message;
  process.stderr.write(`add-in server: ${reason}\n`);
  if (grandchild) grandchild.kill();
  process.exit(1);
});

function listen() {
  server.listen(options.port, '127.0.0.1', () => {
    const watchdog = options.watchdogPort ? `, watchdog port ${options.watchdogPort}` : '';
    const token = options.authToken ? ', access token set' : '';
    process.stdout.write(`Add-in server listening on https://localhost:${options.port}` +
      ` (business layer port ${options.serverPort}${watchdog}${token}, logging level ${options.loggingLevel})\n`);
  });
}

async function main() {
  if (env.QELVORA_ADDIN_TEST_GRANDCHILD === '1') await startGrandchild();
  if (env.QELVORA_ADDIN_TEST_PID_FILE) {
    const pids = { server: process.pid, grandchild: grandchild ? grandchild.pid : null };
    fs.writeFileSync(env.QELVORA_ADDIN_TEST_PID_FILE, JSON.stringify(pids));
  }
  if (env.QELVORA_ADDIN_TEST_EXIT_EARLY !== undefined) exitEarly();
  const delay = Number(env.QELVORA_ADDIN_TEST_LISTEN_DELAY_MS || 0);
  if (delay > 0) setTimeout(listen, delay);
  else listen();
}

main();
