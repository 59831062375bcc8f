// Test harness for the launcher page: builds the page with test settings, starts the
// system's Chromium with no network, and opens the page with stand-ins for the host
// functions that the launcher window binds.
import assert from "node:assert/strict";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, "..");
export const templatePath = resolve(webDir, "../src/app/launcher.html");

export const testSettings = {
  TQ_REALM_HOST: "realm.test-quill.invalid",
  TQ_WEBSITE_URL: "https://www.test-quill.invalid/home",
  TQ_FOLDER_EXAMPLE: "C:\\games\\Diablo II",
};
export const websiteDomain = "www.test-quill.invalid";

export const hostFunctionNames = [
  "tqGetState",
  "tqSaveConfig",
  "tqCheckStatus",
  "tqCheckAndUpdate",
  "tqPlay",
  "tqOpenWebsite",
  "tqBrowseFolder",
  "tqCancelUpdate",
  "tqRepair",
  "tqPauseUpdate",
  "tqResumeUpdate",
  "tqOpenLogFolder",
];

export function readTemplate() {
  return readFileSync(templatePath, "utf8");
}

/// Fills the build-time placeholders the way the launcher build does.
export function fillPage(template, settings = testSettings) {
  return template.replace(/@([A-Z0-9_]+)@/g, (token, name) =>
    Object.hasOwn(settings, name) ? settings[name] : token,
  );
}

function findChromium() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir || ".", name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here; keep looking.
      }
    }
  }
  throw new Error("chromium not found on PATH (set CHROMIUM to its executable)");
}

/// Starts Chromium headless with a fresh profile and no background network traffic.
export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
  ];
  if (process.getuid?.() === 0) {
    args.push("--no-sandbox");
  }
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

/// Writes the filled page to a fresh temporary folder; returns its file URL and a cleanup.
export function writeFilledPage(html = fillPage(readTemplate())) {
  const dir = mkdtempSync(join(tmpdir(), "tq-page-"));
  const file = join(dir, "launcher.html");
  writeFileSync(file, html);
  return { url: pathToFileURL(file).href, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs in the page before any of its scripts, like the window's bridge script. Every
// stand-in records its call and returns a promise that either settles at once with the
// canned answer for its name, or waits for the test to settle it.
function installHostStandIns({ names, answers }) {
  const host = { calls: [], pending: [], answers };
  Object.defineProperty(window, "__testHost", { value: host });
  for (const name of names) {
    window[name] = (...args) => {
      host.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      if (Object.hasOwn(host.answers, name)) {
        const answer = host.answers[name];
        return "reject" in answer
          ? Promise.reject(answer.reject)
          : Promise.resolve(structuredClone(answer.value));
      }
      return new Promise((resolve, reject) => host.pending.push({ name, resolve, reject }));
    };
  }
  host.settle = (name, outcome, value) => {
    const index = host.pending.findIndex((p) => p.name === name);
    if (index < 0) {
      throw new Error(`no pending call of ${name}`);
    }
    const [call] = host.pending.splice(index, 1);
    if (outcome === "resolve") {
      call.resolve(value);
    } else {
      call.reject(value);
    }
  };
}

/// One opened launcher page with its stand-in host.
export class LauncherPage {
  constructor(context, page, file) {
    this.context = context;
    this.page = page;
    this.file = file;
    this.pageErrors = [];
    this.consoleErrors = [];
    this.requests = []; // requests that tried to leave the page
    page.on("pageerror", (err) => this.pageErrors.push(String(err)));
    page.on("console", (msg) => {
      if (msg.type() === "error") {
        this.consoleErrors.push(msg.text());
      }
    });
  }

  /// Lets every pending promise continuation in the page run.
  async settled() {
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  async calls(name) {
    const all = await this.page.evaluate(() => window.__testHost.calls);
    return name ? all.filter((c) => c.name === name) : all;
  }

  async pendingNames() {
    return this.page.evaluate(() => window.__testHost.pending.map((p) => p.name));
  }

  /// Sets the canned answer of a host function; null makes its calls wait for the test.
  async answer(name, answer) {
    await this.page.evaluate(
      ([n, a]) => {
        if (a === null) {
          delete window.__testHost.answers[n];
        } else {
          window.__testHost.answers[n] = a;
        }
      },
      [name, answer],
    );
  }

  async resolve(name, value) {
    await this.page.evaluate(([n, v]) => window.__testHost.settle(n, "resolve", v), [name, value]);
    await this.settled();
  }

  async reject(name, reason) {
    await this.page.evaluate(([n, r]) => window.__testHost.settle(n, "reject", r), [name, reason]);
    await this.settled();
  }

  /// Delivers a progress event the way the window does: by evaluating the hook call.
  async pushProgress(event) {
    await this.page.evaluate(
      `window.__tqProgress && window.__tqProgress(${JSON.stringify(event)});`,
    );
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  /// What the page shows right now, in one object.
  view() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      return {
        message: el("statusMessage").textContent,
        pct: el("progressPct").textContent,
        fill: el("progressFill").style.width,
        playDisabled: el("playBtn").disabled,
        gateway: el("gatewaySub").textContent,
        validation: el("dirValidation").textContent,
        validationClass: el("dirValidation").className,
        validationColor: getComputedStyle(el("dirValidation")).color,
        statusText: el("statusText").textContent,
        dotClass: el("statusDot").className,
        badge: el("versionBadge").textContent,
        folder: el("d2DirInput").value,
        options: ["optSkipToBNet", "optWindowed", "optNoSound", "optLocalServer"].map((id) => el(id).checked),
        notice: el("launcherNotice").hidden ? null : el("launcherNotice").textContent,
        news: [...el("newsList").children].map((item) =>
          [item.className, ...[...item.children].map((c) => `${c.className}=${c.textContent}`)].join("|"),
        ),
      };
    });
  }

  async close() {
    await this.context.close();
    this.file.remove();
  }
}

/// Opens the filled page. `host` false leaves every host function out (an ordinary
/// browser); otherwise `answers` maps a host function name to { value } or { reject }.
export async function openLauncher(browser, { host = true, answers = {}, viewport, html } = {}) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 900, height: 590 },
    serviceWorkers: "block",
  });
  const page = await context.newPage();
  const file = writeFilledPage(html);
  const launcher = new LauncherPage(context, page, file);
  // Anything that gets past the page's own policy is recorded and refused here.
  await context.route(/^(?!file:)/, (route) => {
    launcher.requests.push(route.request().url());
    return route.abort("blockedbyclient");
  });
  if (host) {
    await page.addInitScript(installHostStandIns, { names: hostFunctionNames, answers });
  }
  await page.goto(file.url, { waitUntil: "load" });
  await launcher.settled();
  return launcher;
}

/// Opens a page for one test and closes it afterwards, also when the test fails.
/// Unless `allowPageErrors` is set, the page must not have raised an error by the end.
export async function withLauncher(browser, options, body) {
  const launcher = await openLauncher(browser, options);
  try {
    await body(launcher);
    if (!options?.allowPageErrors) {
      assert.deepEqual(launcher.pageErrors, [], "errors raised in the page");
    }
    assert.deepEqual(launcher.requests, [], "requests that tried to leave the page");
  } finally {
    await launcher.close();
  }
}

// Typical answers of the host.
export function validState(overrides = {}) {
  return {
    config: { d2Dir: "C:\\Games\\Diablo II", skipToBNet: true, windowed: false, noSound: false, localServer: false },
    validation: { valid: true, dir: "C:\\Games\\Diablo II", missing: null },
    status: { online: true, host: "realm.test-quill.invalid", port: 6112, latencyMs: 42 },
    version: "0.1.0",
    ...overrides,
  };
}

export function invalidState(missing = ["d2data.mpq", "d2exp.mpq", "patch_d2.mpq"]) {
  return validState({
    config: { d2Dir: "", skipToBNet: true, windowed: false, noSound: false, localServer: false },
    validation: { valid: false, dir: "", missing },
    status: { online: false, host: "realm.test-quill.invalid", port: 6112, latencyMs: 0, error: "refused" },
  });
}

/// A progress event of a download half-way through, as the update engine sends one.
export const downloadingEvent = {
  stage: "downloading",
  file: "TarnquillD2/tq.mpq",
  downloaded: 1,
  total: 2,
  percent: 64,
  message: "Downloading TarnquillD2/tq.mpq (64%)",
};
