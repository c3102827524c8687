// Drives headless Chromium (Debian's, found on PATH) for the status page's
// tests. It reads one JSON command a line on standard input and answers each
// with one JSON line on standard output ({"ok":true,...} or
// {"ok":false,"error":"..."}):
//
//   {"op":"open","name":"p","url":"http://127.0.0.1:PORT/"}  -> status, headers, text
//   {"op":"view","name":"p"}             -> what the page shows (see readView)
//   {"op":"click","name":"p","path":"/data/x.bin"}  -> clicks that upload's button
//   {"op":"more","name":"p"}             -> clicks "Show older uploads"
//   {"op":"load","name":"p","url":"...","rows":N}  -> opens the page; ms from the
//                                           navigation's start until the first answer
//                                           shows, with at least N rows
//   {"op":"frames","name":"p"}           -> each child frame: url, has the uploads table
//   {"op":"screenshot","name":"p","file":"/out/page.png"}
//   {"op":"messages","name":"p"}         -> console errors, page errors and dialogs so far
//   {"op":"closePage","name":"p"}        -> closes that page
//   {"op":"close"}                       -> then exit
//
//   node driver.mjs [--resolver-rules "MAP evil.example 127.0.0.1"]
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
    ...(args["resolver-rules"] ? [`--host-resolver-rules=${args["resolver-rules"]}`] : []),
  ],
});
// Times on the page are local: one zone for every run.
const context = await browser.newContext({
  viewport: { width: 1280, height: 640 },
  timezoneId: "UTC",
});
const pages = new Map(); // name -> {page, messages}

// Everything the status page shows, read from its document.
function readView() {
  const text = (e) => (e ? e.textContent : null);
  const groups = Array.from(document.querySelectorAll("#uploads tbody.upload"));
  return {
    title: document.title,
    status: text(document.getElementById("status")),
    statusIsError: document.getElementById("status").classList.contains("error"),
    emptyShown: !document.getElementById("empty").hidden,
    storeWarning: document.getElementById("store-warning").hidden ? null :
        text(document.getElementById("store-warning")),
    moreShown: !document.getElementById("more-line").hidden,
    // Elements a hostile path or failure text would have made, were it markup.
    images: document.querySelectorAll("img").length,
    scripts: document.querySelectorAll("script").length,
    rows: groups.map((g) => {
      const button = g.querySelector("td.action button");
      const outcome = g.querySelector("td.action .outcome");
      const failure = g.querySelector("tr.failure");
      return {
        path: text(g.querySelector("td.path .folder")) + text(g.querySelector("td.path .name")),
        dataPath: g.dataset.path,
        state: text(g.querySelector(".state")),
        running: g.dataset.running,
        progress: g.querySelector("progress").value,
        amount: text(g.querySelector(".amount")),
        parts: text(g.querySelector(".parts")),
        rate: text(g.querySelector("td.rate")),
        eta: text(g.querySelector("td.eta")),
        started: text(g.querySelector("td.started .at")),
        ended: text(g.querySelector("td.started .ended")),
        destination: g.querySelector(".destination").hidden ? null :
            text(g.querySelector(".destination")),
        resume: text(g.querySelector(".resume")),
        warning: g.querySelector("tr.warning").hidden ? null :
            text(g.querySelector("tr.warning .text")),
        details: g.querySelector("td.started").title,
        failureLabel: failure.hidden ? null : text(failure.querySelector(".label")),
        failure: failure.hidden ? null : text(failure.querySelector(".text")),
        button: button.hidden ? null : text(button),
        buttonDisabled: button.disabled,
        outcome: text(outcome),
        outcomeIsError: outcome.classList.contains("error"),
      };
    }),
  };
}

async function run(cmd) {
  const entry = cmd.name ? pages.get(cmd.name) : null;
  switch (cmd.op) {
    case "open": {
      const page = await context.newPage();
      const messages = [];
      page.on("console", (m) => {
        if (m.type() === "error" || m.type() === "warning") {
          messages.push({ kind: "console", type: m.type(), text: m.text() });
        }
      });
      page.on("pageerror", (e) => messages.push({ kind: "pageerror", text: String(e) }));
      page.on("dialog", (d) => {
        messages.push({ kind: "dialog", text: d.message() });
        d.dismiss().catch(() => {});
      });
      pages.set(cmd.name, { page, messages });
      const res = await page.goto(cmd.url);
      return {
        ok: true,
        status: res ? res.status() : 0,
        headers: res ? await res.allHeaders() : {},
        text: await page.evaluate(() => document.body ? document.body.innerText : ""),
      };
    }
    case "view":
      return { ok: true, view: await entry.page.evaluate(readView) };
    case "click": {
      const button = await entry.page.evaluateHandle(
        (path) =>
          Array.from(document.querySelectorAll("#uploads tbody.upload"))
            .find((g) => g.dataset.path === path)
            ?.querySelector("td.action button") ?? null,
        cmd.path,
      );
      const element = button.asElement();
      if (!element) return { ok: false, error: `no button for ${cmd.path}` };
      await element.click({ timeout: 5000 });
      return { ok: true };
    }
    case "closePage":
      await entry.page.close();
      pages.delete(cmd.name);
      return { ok: true };
    case "more":
      await entry.page.click("#more", { timeout: 5000 });
      return { ok: true };
    case "load": {
      const page = await context.newPage();
      pages.set(cmd.name, { page, messages: [] });
      await page.goto(cmd.url, { waitUntil: "commit" });
      await page.waitForFunction(
        (n) =>
          document.querySelectorAll("#uploads tbody.upload").length >= n &&
          !document.getElementById("status").textContent.startsWith("Connecting"),
        cmd.rows, { timeout: cmd.timeout || 60000, polling: "raf" });
      const ms = await page.evaluate(() => performance.now());
      return { ok: true, ms };
    }
    case "frames": {
      const frames = [];
      for (const frame of entry.page.frames()) {
        if (frame === entry.page.mainFrame()) continue;
        let hasTable = false;
        try {
          hasTable = await frame.evaluate(() => !!document.getElementById("uploads"));
        } catch {
          hasTable = false; // an error page that refuses scripts
        }
        frames.push({ url: frame.url(), hasTable });
      }
      return { ok: true, frames };
    }
    case "screenshot":
      await entry.page.screenshot({ path: cmd.file, fullPage: true });
      return { ok: true };
    case "messages":
      return { ok: true, messages: entry.messages };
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
    process.stdout.write(JSON.stringify(await run(cmd)) + "\n");
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e) }) + "\n");
  }
  if (cmd && cmd.op === "close") break;
}
process.exit(0);
