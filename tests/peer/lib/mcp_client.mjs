// A real Model Context Protocol client (@modelcontextprotocol/sdk: Client over
// StdioClientTransport) against "brantel mcp", for tests/peer/73-app-agent.sh.
//
// Usage: node mcp_client.mjs STAGE   with BRANTEL (the executable), MCP_SDK (the package folder),
// BRANTEL_CONTROL_ADDR and BRANTEL_DATA_ROOT (the daemon) and APP_STORE in the environment.
// Stages: "running" (the application answers already) and "cold" (nobody answers: the first
// call starts the application; prints "APP_PID <pid>" of the started one).
import { readFileSync, readlinkSync, readdirSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const stage = process.argv[2];
const sdk = process.env.MCP_SDK;
const brantel = process.env.BRANTEL;
const { Client } = await import(pathToFileURL(`${sdk}/dist/esm/client/index.js`).href);
const { StdioClientTransport } = await import(pathToFileURL(`${sdk}/dist/esm/client/stdio.js`).href);

function check(ok, what) {
  if (!ok) {
    console.log(`FAIL: ${what}`);
    process.exit(1);
  }
}

async function destinations() {
  const token = readFileSync(`${process.env.BRANTEL_DATA_ROOT}/control-token`, 'utf8').trim();
  const port = process.env.BRANTEL_CONTROL_ADDR.split(':').pop();
  const answer = await fetch(`http://127.0.0.1:${port}/destinations`, { headers: { 'X-Brantel-Token': token } });
  const body = await answer.json();
  return Array.isArray(body) ? body : body.destinations;
}

function textOf(result) {
  check(Array.isArray(result.content) && result.content.length === 1 && result.content[0].type === 'text',
        `one text content: ${JSON.stringify(result)}`);
  return result.content[0].text;
}

// The transport passes only a few variables by default: the whole environment is given.
const transport = new StdioClientTransport({ command: brantel, args: ['mcp'], env: { ...process.env }, stderr: 'inherit' });
const sent = [];
const received = [];
const send = transport.send.bind(transport);
transport.send = (message, options) => { sent.push(message); return send(message, options); };
let handler;
Object.defineProperty(transport, 'onmessage', {
  configurable: true,
  get() { return handler && ((m) => { received.push(m); handler(m); }); },
  set(h) { handler = h; },
});

const client = new Client({ name: 'brantel-agent-peer', version: '1.0.0' });
await client.connect(transport);
const server = transport._process;
const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));

check(JSON.stringify(client.getServerVersion()) === '{"name":"brantel","version":"1.0"}',
      `serverInfo ${JSON.stringify(client.getServerVersion())}`);
const init = sent.find((m) => m.method === 'initialize');
const initAnswer = received.find((m) => m.id === init.id);
check(initAnswer.result.protocolVersion === init.params.protocolVersion,
      `protocol version ${initAnswer.result.protocolVersion} for ${init.params.protocolVersion}`);

const { tools } = await client.listTools();
check(tools.map((t) => t.name).join(' ') ===
      'status destinations_list budget_get budget_set verify open destination_remove',
      `tool names ${tools.map((t) => t.name)}`);
for (const t of tools) {
  check(t.annotations && typeof t.annotations.readOnlyHint === 'boolean' &&
        typeof t.annotations.destructiveHint === 'boolean', `annotations of ${t.name}`);
  check(!('readOnly' in t) && !('destructive' in t), `${t.name} keeps readOnly or destructive`);
}
check(tools[6].annotations.destructiveHint === true && tools[0].annotations.readOnlyHint === true, 'hints');

const status = await client.callTool({ name: 'status', arguments: {} });
check(status.isError === false && JSON.parse(textOf(status)).running === true, `status ${JSON.stringify(status)}`);

if (stage === 'running') {
  const set = await client.callTool({ name: 'budget_set', arguments: { bucket: 'brantel-tm', gb: 200 } });
  check(textOf(set) === '{"bucket":"brantel-tm","budgetGb":200,"lifted":false}', `budget_set ${textOf(set)}`);
  const held = (await destinations()).find((d) => d.bucket === 'brantel-tm');
  check(held && held.quota_bytes === 214748364800, `the daemon holds ${JSON.stringify(held)}`);
  const lifted = await client.callTool({ name: 'budget_set', arguments: { bucket: 'brantel-tm', gb: 0 } });
  check(textOf(lifted) === '{"bucket":"brantel-tm","lifted":true}', `lifting ${textOf(lifted)}`);

  const dry = await client.callTool({ name: 'destination_remove', arguments: { bucket: 'brantel-tm' } });
  const dryText = JSON.parse(textOf(dry));
  check(dry.isError === false && dryText.removed === false && dryText.wouldRemove.bucket === 'brantel-tm' &&
        dryText.hint === 'add --yes to remove it', `dry run ${textOf(dry)}`);
  check((await destinations()).some((d) => d.bucket === 'brantel-tm'), 'the dry run removed the destination');

  const unknown = await client.callTool({ name: 'budget_sets', arguments: {} });
  check(unknown.isError === true &&
        textOf(unknown) === '{"error":{"code":"usage","message":"unknown tool budget sets"},"ok":false}',
        `unknown tool ${JSON.stringify(unknown)}`);
}

// The processes of this executable with our test store, other than the server.
function apps() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === server.pid) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== brantel) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environ.includes(`APP_STORE=${process.env.APP_STORE}`)) found.push(Number(entry));
    } catch { /* gone or not ours */ }
  }
  return found;
}
const pipes = [0, 1, 2].map((fd) => readlinkSync(`/proc/${server.pid}/fd/${fd}`));

await client.close();
const end = await exited;
check(end.code === 0 && end.signal === null, `the server ended with ${JSON.stringify(end)}`);

if (stage === 'cold') {
  const started = apps();
  check(started.length === 1, `one application runs (${started})`);
  const app = started[0];
  const held = readdirSync(`/proc/${app}/fd`).map((fd) => { try { return readlinkSync(`/proc/${app}/fd/${fd}`); } catch { return ''; } });
  for (const p of pipes) check(!held.includes(p), `the application holds the client's ${p}`);
  process.kill(app, 0);  // still running
  console.log(`APP_PID ${app}`);
}
console.log(`mcp ${stage}: ok`);
