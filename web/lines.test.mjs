// That what the window says can be read whole: the plain line for each kind of failure,
// the failure of an update kept beside the start of the game, long texts that wrap or
// show whole behind Details, nothing cut or laid over anything else at the smallest
// window (800 x 560) and at its usual size (900 x 590), and Details only where it adds
// something.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFindings } from "./lib/axe.mjs";
import { launchBrowser, testSettings, validState, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SITE = testSettings.TQ_WEBSITE_URL;
const MOD = "/home/player/.wine/drive_c/Program Files (x86)/Diablo II/TarnquillD2";
const MANIFEST = "https://releases.mirror-two.tarnquill-community.example/channels/live/manifest.json";

// A long error of each kind, as the launcher words it, with the plain line it sends.
const KINDS = [
  {
    kind: "name lookup",
    error: `fetching manifest from ${MANIFEST}: could not resolve host releases.mirror-two.tarnquill-community.example: Name or service not known`,
    hint: "The update server's name could not be found. Check your internet connection, then try again.",
  },
  {
    kind: "connect",
    error: `fetching manifest from ${MANIFEST}: connecting to releases.mirror-two.tarnquill-community.example:443: Connection refused`,
    hint: "No connection to the update server. Check your internet connection or firewall, then try again.",
  },
  {
    kind: "TLS",
    error: `fetching manifest from ${MANIFEST}: SSL certificate problem: certificate has expired (notAfter 2026-11-30T23:59:59Z)`,
    hint: "The secure connection to the update server failed. Check that your computer's date and time are right, then try again.",
  },
  {
    kind: "HTTP status",
    error: `downloading data/global/music/act5/tarnquill-harrogath-theme-extended.mpq: HTTP 503 from ${MANIFEST.replace("manifest.json", "files/")}`,
    hint: "The update server answered with an error. Try again later.",
  },
  {
    kind: "timeout",
    error: "reading data/global/music/act5/tarnquill-harrogath-theme-extended.mpq: fewer than 4096 bytes in 30 s from every host of the release",
    hint: "The update server stopped answering. Try again later.",
  },
  {
    kind: "integrity",
    error: "downloading data/global/excel/uniqueitems.txt: SHA-256 mismatch: expected 9b1f0c6e2a7d4b3c8e5f1a0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b, got 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
    hint: "A download did not match the release's digest or signature, so it was not installed. Try again; if it keeps happening, tell the mod team.",
  },
  {
    kind: "unknown key",
    error: `manifest signature does not match any release key (if the release's key changed, get the newest launcher from ${SITE})`,
    hint: `The release is signed with a key this launcher does not know. Get the newest launcher from ${SITE}, then try again; if it keeps happening, tell the mod team.`,
  },
  {
    kind: "refused",
    error: "the release 2.4.0 on channel \"live\" has serial 41, below serial 57 that this mod folder has accepted: the launcher refuses an older release",
    hint: "The launcher refused this release (out of date, not for this launcher, or unsafe). Tell the mod team.",
  },
  {
    kind: "disk full",
    error: "writing data/global/music/act5/tarnquill-harrogath-theme-extended.mpq: no space left on device",
    hint: "The disk is full. Free some space on the game folder's drive, then try again.",
  },
  {
    kind: "not enough space",
    error: `not enough free space in ${MOD}: needs 237 MB, 63 MB free`,
    hint: "The game folder's drive has too little free space for this update. Free some space there, then try again.",
  },
  {
    kind: "permission",
    error: `cannot write to ${MOD}: read-only file system`,
    hint: "The launcher may not write in the game folder. Make the folder writable for your user, then try again.",
  },
  {
    kind: "unreadable state",
    error: `mod folder state ${MOD}/launcher-state.json is unreadable (remove it to forget which releases were accepted): syntax error while parsing object - unexpected end of input; expected string literal`,
    hint: "The launcher's record of the installed release is damaged. Remove the file named under Details, then try again.",
  },
  {
    kind: "cancelled",
    error: "context canceled",
    hint: "Update cancelled. What was fetched so far is kept, and the next update goes on from there.",
  },
  {
    kind: "no line for it",
    error: `manifest ${MANIFEST} lists file "data/x.mpq" twice with different sizes, which no publisher writes`,
    hint: "",
  },
];

// Play started the game although its update failed: one answer for each thing it can say
// it started.
const STARTED = [
  "The update failed, so the installed version v1.1.0 was started.",
  "The update failed and no version of the mod is installed, so the game was started without it.",
  "The update failed, so the game was started with the mod's files as they are.",
].map((first) => ({
  first,
  updateError: `not enough free space in ${MOD}: needs 237 MB, 63 MB free`,
  hint: `${first} The game folder's drive has too little free space for this update. Free some space there, then try again.`,
}));

const SIZES = [
  { width: 800, height: 560 },
  { width: 900, height: 590 },
];

// What the page shows of an answer, judged by what is drawn: a line counts as shown only
// when it takes room on screen.
function shown(lp) {
  return lp.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    return {
      status: el("statusMessage").textContent,
      hint: visible(el("errorHint")) && el("errorHint").textContent !== "" ? el("errorHint").textContent : null,
      details: visible(el("errorDetailsBtn")),
      opened: visible(el("errorDetails")) ? el("errorDetails").textContent : null,
    };
  });
}

// Every text on screen that is cut: by its own box (an ellipsis, a clipped line), by a
// box around it that hides what leaves it, or by the window; and every two texts of the
// footer that lie over each other. A box that scrolls (a card's body) cuts nothing.
function cutOrCovered(lp) {
  return lp.page.evaluate(() => {
    const found = [];
    const name = (e) => e.id || e.className || e.tagName;
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const scrolls = (s) => ["auto", "scroll"].includes(s.overflowY);
    const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
    const outside = (r, a) => r.left < a.left - 0.5 || r.right > a.right + 0.5 || r.top < a.top - 0.5 || r.bottom > a.bottom + 0.5;
    const texts = [...document.body.querySelectorAll("*")].filter(
      (e) =>
        !e.closest(".visually-hidden") &&
        visible(e) &&
        [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== ""),
    );
    for (const e of texts) {
      const s = getComputedStyle(e);
      if (clips(s) && !scrolls(s) && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)) {
        found.push(`${name(e)} is cut by its own box`);
      }
      const r = e.getBoundingClientRect();
      let inScroller = false;
      for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const as = getComputedStyle(a);
        if (scrolls(as)) {
          inScroller = true;
          break;
        }
        if (clips(as) && outside(r, a.getBoundingClientRect())) {
          found.push(`${name(e)} is cut by ${name(a)}`);
          break;
        }
      }
      if (!inScroller && outside(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight })) {
        found.push(`${name(e)} leaves the window`);
      }
    }
    const footer = texts.filter((e) => e.closest(".action-bar")).concat([document.getElementById("playBtn")]);
    for (let i = 0; i < footer.length; i++) {
      for (let j = i + 1; j < footer.length; j++) {
        if (footer[i].contains(footer[j]) || footer[j].contains(footer[i])) continue;
        const a = footer[i].getBoundingClientRect();
        const b = footer[j].getBoundingClientRect();
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
          found.push(`${name(footer[i])} lies over ${name(footer[j])}`);
        }
      }
    }
    return found;
  });
}

// The status may be cut at its line only when Details, opened, holds the whole of what
// it leaves out.
async function assertReadable(lp, error) {
  const cut = await cutOrCovered(lp);
  const statusCut = cut.includes("statusMessage is cut by its own box");
  assert.deepEqual(cut.filter((c) => c !== "statusMessage is cut by its own box"), []);
  if (statusCut) {
    const view = await shown(lp);
    assert.equal(view.details, true, "a cut status offers Details");
    assert.ok(view.status.endsWith(error), "the status holds the error");
    await lp.page.click("#errorDetailsBtn");
    assert.equal((await shown(lp)).opened, error, "Details holds the whole error");
    await lp.page.click("#errorDetailsBtn");
  }
}

describe("the plain line of each kind, whole at both sizes", () => {
  for (const size of SIZES) {
    test(`${size.width} x ${size.height}: a long error of each kind, from Check Updates and from Play`, async () => {
      await withLauncher(browser, { viewport: size, answers: { tqGetState: { value: validState() } } }, async (lp) => {
        for (const [i, c] of KINDS.entries()) {
          const play = i % 2 === 1;
          const prefix = play ? "Launch failed: " : "Update check skipped: ";
          await lp.page.click(play ? "#playBtn" : "text=Check Updates");
          await lp.resolve(play ? "tqPlay" : "tqCheckAndUpdate", { ok: false, error: c.error, hint: c.hint || undefined });
          const view = await shown(lp);
          assert.equal(view.status, prefix + c.error, c.kind);
          assert.equal(view.hint, c.hint === "" ? null : c.hint, c.kind);
          if (c.hint !== "") {
            assert.equal(view.details, true, `${c.kind}: the error behind Details`);
            await lp.page.click("#errorDetailsBtn");
            assert.equal((await shown(lp)).opened, c.error, c.kind);
            await lp.page.click("#errorDetailsBtn");
          }
          await assertReadable(lp, c.error);
        }
      });
    });

    test(`${size.width} x ${size.height}: Play that started the game after a failed update says so beside the start`, async () => {
      await withLauncher(browser, { viewport: size, answers: { tqGetState: { value: validState() } } }, async (lp) => {
        for (const c of STARTED) {
          await lp.page.click("#playBtn");
          await lp.resolve("tqPlay", { ok: true, message: "Launched d2.exe (127.0.0.1)", hint: c.hint, updateError: c.updateError });
          const view = await shown(lp);
          assert.deepEqual(
            [view.status, await lp.text("#progressPct"), view.hint, view.details],
            ["Launched d2.exe (127.0.0.1)", "100%", c.hint, true],
            c.first,
          );
          await lp.page.click("#errorDetailsBtn");
          assert.equal((await shown(lp)).opened, c.updateError);
          await lp.page.click("#errorDetailsBtn");
          await assertReadable(lp, c.updateError);
        }
        // A start after an update that went well says nothing more.
        await lp.page.click("#playBtn");
        await lp.resolve("tqPlay", { ok: true, message: "Launched d2.exe (127.0.0.1)" });
        assert.deepEqual(await shown(lp), { status: "Launched d2.exe (127.0.0.1)", hint: null, details: false, opened: null });
      });
    });
  }

  test("the web site in the line of an unknown key is a link that opens it, and axe finds nothing", async () => {
    const unknownKey = KINDS.find((c) => c.kind === "unknown key");
    await withLauncher(browser, { viewport: SIZES[0], answers: { tqGetState: { value: validState() }, tqOpenWebsite: { value: null } } }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: false, error: unknownKey.error, hint: unknownKey.hint });
      const link = lp.page.locator("#errorHint .hint-link");
      assert.equal(await link.count(), 1, "only the web site is a link");
      assert.equal(await link.textContent(), SITE);
      await link.click();
      assert.deepEqual(await lp.calls("tqOpenWebsite"), [{ name: "tqOpenWebsite", args: [] }]);
      await lp.page.waitForTimeout(200);
      assert.deepEqual(await axeFindings(lp.page), []);
    });
  });
});

describe("Details only where it adds something", () => {
  test("not under Ready. nor after an answer that went well", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState() } } }, async (lp) => {
      assert.deepEqual(await shown(lp), { status: "Ready.", hint: null, details: false, opened: null });
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: true, message: "Up to date (v1.0)." });
      assert.deepEqual(await shown(lp), { status: "Up to date (v1.0).", hint: null, details: false, opened: null });
    });
  });

  test("an error without a plain line offers it once its status no longer fits, also after the window shrinks", async () => {
    const long = KINDS.find((c) => c.kind === "no line for it").error;
    await withLauncher(browser, { viewport: { width: 1400, height: 700 }, answers: { tqGetState: { value: validState() } } }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: false, error: long });
      assert.equal((await shown(lp)).details, false, "the whole status fits at this width");
      await lp.page.setViewportSize({ width: 800, height: 560 });
      await lp.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal((await shown(lp)).details, true);
      await assertReadable(lp, long);
    });
  });
});

describe("a settings file kept aside", () => {
  const NOTICE = "The settings file /g/TarnquillD2/launcher-config.json could not be read; it is kept as launcher-config.json.bak beside it, and the settings shown here were saved in its place.";
  const notice = (lp) => lp.page.evaluate(() => {
    const n = document.getElementById("settingsNotice");
    return n.getClientRects().length > 0 ? n.textContent : null;
  });

  test("is told when the host tells of it, stays with later states, and goes with the next action", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState() } } }, async (lp) => {
      assert.equal(await notice(lp), null);
      await lp.page.press("#d2DirInput", "Enter");
      await lp.resolve("tqSaveConfig", validState({ settingsNotice: NOTICE }));
      assert.equal(await notice(lp), NOTICE);
      assert.equal(await lp.text("#statusAnnouncer"), NOTICE);
      await lp.page.press("#d2DirInput", "Enter");
      await lp.resolve("tqSaveConfig", validState());
      assert.equal(await notice(lp), NOTICE, "the host tells once; the page keeps it");
      assert.deepEqual(await cutOrCovered(lp), []);
      await lp.page.click("text=Check Updates");
      assert.equal(await notice(lp), null);
    });
  });
});
