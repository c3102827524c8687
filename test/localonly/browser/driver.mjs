// Drives headless Chromium (Debian's, found on PATH) for the local-only
// browser test. It reads one JSON command a line on standard input and
// answers each with one JSON line on standard output:
//
//   {"op":"open","name":"rebound","url":"http://evil.example:PORT/"}  -> {"ok":true}
//   {"op":"attack","name":"rebound","base":""}                        -> {"ok":true,"result":[...]}
//   {"op":"close"}                                                    -> {"ok":true}, then exit
//
//   node driver.mjs --resolver-rules "MAP evil.example 127.0.0.1"
//
// "open" loads a page into a tab of its own; "attack" runs the page's
// attack(base) (page/index.html) there and returns what the page could read.
import { execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const { values: args } = parseArgs({
  options: { "resolver-rules": { type: "string", default: "" } },
});

const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const browser = await chromium.launch({
  executablePath,
  headless: true,
  // Playwright adds a fresh profile directory, and --no-sandbox when root.
  args: [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--host-resolver-rules=${args["resolver-rules"]}`,
  ],
});
const context = await browser.newContext();
const pages = new Map();

function reply(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

async function run(cmd) {
  switch (cmd.op) {
    case "open": {
      const page = await context.newPage();
      const res = await page.goto(cmd.url);
      pages.set(cmd.name, page);
      return { ok: true, status: res ? res.status() : 0 };
    }
    case "attack": {
      const page = pages.get(cmd.name);
      const result = await page.evaluate((base) => window.attack(base), cmd.base);
      return { ok: true, result };
    }
    case "close":
      await browser.close();
      return { ok: true };
    default:
      return { ok: false, error: `unknown op ${cmd.op}` };
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
    reply(await run(cmd));
  } catch (e) {
    reply({ ok: false, error: String(e) });
  }
  if (cmd && cmd.op === "close") break;
}
process.exit(0);
