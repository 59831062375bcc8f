// What the page tells a player who can act: the plain line after a failed action with
// its technical text behind a toggle, Cancel while an update runs, and the update
// announced at start; with axe-core's rules in each of these states.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFindings } from "./lib/axe.mjs";
import { launchBrowser, validState, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const settled = { tqGetState: { value: validState() } };
const HINT = "No connection to the update server. Check your internet connection or firewall, then try again. You can still play the installed version.";

function help(lp) {
  return lp.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      shown: !el("errorHelp").hidden,
      hint: el("errorHint").textContent,
      detailsButton: !el("errorDetailsBtn").hidden,
      expanded: el("errorDetailsBtn").getAttribute("aria-expanded"),
      details: el("errorDetails").hidden ? null : el("errorDetails").textContent,
      announced: el("statusAnnouncer").textContent,
    };
  });
}

describe("what to do after a failure", () => {
  const error = "fetching manifest: connecting to 127.0.0.1:1: Connection refused";
  const cases = [
    { name: "update check", button: "text=Check Updates", call: "tqCheckAndUpdate", message: "Update check skipped: " + error },
    { name: "play", button: "#playBtn", call: "tqPlay", message: "Launch failed: " + error },
  ];
  for (const c of cases) {
    test(`${c.name}: the plain line under the specified text, the technical one behind Details`, async () => {
      await withLauncher(browser, { answers: settled }, async (lp) => {
        await lp.page.click(c.button);
        await lp.resolve(c.call, { ok: false, error, hint: HINT });
        assert.equal((await lp.view()).message, c.message);
        assert.deepEqual(await help(lp), {
          shown: true, hint: HINT, detailsButton: true, expanded: "false", details: null, announced: `${c.message} ${HINT}`,
        });
        await lp.page.click("#errorDetailsBtn");
        assert.deepEqual([(await help(lp)).expanded, (await help(lp)).details], ["true", error]);
        await lp.page.keyboard.press("Enter"); // the toggle keeps the focus and closes again
        assert.deepEqual([(await help(lp)).expanded, (await help(lp)).details], ["false", null]);

        // The next action starts without the old line, and a success brings none back.
        await lp.page.click(c.button);
        assert.equal((await help(lp)).shown, false);
        await lp.resolve(c.call, { ok: true });
        assert.equal((await help(lp)).shown, false);
      });
    });
  }

  test("an error without a plain line shows only the specified text", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: false, error: "Select a valid Diablo II: LoD (1.14d) folder first." });
      assert.equal((await lp.view()).message, "Update check skipped: Select a valid Diablo II: LoD (1.14d) folder first.");
      assert.equal((await help(lp)).shown, false);
    });
  });

  test("axe finds nothing with the plain line and its details open", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: false, error, hint: HINT });
      await lp.page.click("#errorDetailsBtn");
      await lp.page.waitForTimeout(200); // the bar's width animation
      assert.deepEqual(await axeFindings(lp.page), []);
    });
  });
});

describe("cancel", () => {
  const CANCELLED_HINT = "Update cancelled. What was fetched so far is kept, and the next update goes on from there.";
  const cancelShown = (lp) => lp.page.evaluate(() => !document.getElementById("cancelBtn").hidden);
  const cases = [
    { name: "update check, Cancel clicked", button: "text=Check Updates", call: "tqCheckAndUpdate", how: "click", message: "Update check skipped: context canceled" },
    { name: "update check, Escape", button: "text=Check Updates", call: "tqCheckAndUpdate", how: "Escape", message: "Update check skipped: context canceled" },
    { name: "play, Cancel clicked", button: "#playBtn", call: "tqPlay", how: "click", message: "Launch failed: context canceled" },
    { name: "play, Escape", button: "#playBtn", call: "tqPlay", how: "Escape", message: "Launch failed: context canceled" },
  ];
  for (const c of cases) {
    test(`${c.name}: the host is asked at once, the page says cancelled and Play is back`, async () => {
      await withLauncher(browser, { answers: { ...settled, tqCancelUpdate: { value: null } } }, async (lp) => {
        assert.equal(await cancelShown(lp), false, "no Cancel while nothing runs");
        await lp.page.keyboard.press("Escape");
        assert.deepEqual(await lp.calls("tqCancelUpdate"), [], "Escape cancels nothing while idle");

        await lp.page.click(c.button);
        assert.equal(await cancelShown(lp), true);
        if (c.how === "click") {
          await lp.page.click("#cancelBtn");
        } else {
          await lp.page.keyboard.press("Escape");
        }
        await lp.settled();
        assert.deepEqual(await lp.calls("tqCancelUpdate"), [{ name: "tqCancelUpdate", args: [] }]);
        assert.equal((await lp.view()).message, "Cancelling...");
        await lp.page.keyboard.press("Escape"); // once is enough
        assert.equal((await lp.calls("tqCancelUpdate")).length, 1);

        await lp.resolve(c.call, { ok: false, error: "context canceled", hint: CANCELLED_HINT });
        const view = await lp.view();
        assert.deepEqual([view.message, view.playDisabled], [c.message, false]);
        assert.equal((await help(lp)).hint, CANCELLED_HINT);
        assert.equal(await cancelShown(lp), false);
      });
    });
  }

  test("axe finds nothing while the update runs with Cancel shown", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.page.focus("#cancelBtn");
      await lp.page.waitForTimeout(200);
      assert.deepEqual(await axeFindings(lp.page), []);
    });
  });
});

describe("update announced at start", () => {
  const LINE = "Update available: v1.2.0 (241 MB)";
  const notice = (lp) => lp.page.evaluate(() => {
    const n = document.getElementById("updateNotice");
    return n.hidden ? null : n.textContent;
  });
  const hook = (lp, text) => lp.page.evaluate((t) => window.__tqUpdateAvailable && window.__tqUpdateAvailable(t), text);

  test("the host's hook shows it, and a state asked for before the hook does not take it away", async () => {
    // The first state is still on its way when the host tells of the release.
    await withLauncher(browser, {}, async (lp) => {
      assert.equal(await notice(lp), null);
      await hook(lp, LINE);
      assert.equal(await notice(lp), LINE);
      assert.equal(await lp.text("#statusAnnouncer"), LINE);
      await lp.resolve("tqGetState", validState());
      assert.equal(await notice(lp), LINE);
      assert.deepEqual(await lp.calls("tqCheckAndUpdate"), [], "nothing is fetched until asked");

      // A state asked for afterwards knows better: the update came in, or the folder changed.
      await lp.answer("tqSaveConfig", { value: validState() });
      await lp.page.click("#saveBtn");
      await lp.settled();
      assert.equal(await notice(lp), null);
    });
  });

  test("a state that carries it shows it, until one without it", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState({ updateAvailable: LINE }) } } }, async (lp) => {
      assert.equal(await notice(lp), LINE);
      await lp.answer("tqGetState", { value: validState() });
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: true, version: "1.2.0", message: "Updated 3 file(s) to v1.2.0." });
      assert.equal(await notice(lp), null);
    });
  });

  test("axe finds nothing with the announcement shown", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await hook(lp, LINE);
      assert.deepEqual(await axeFindings(lp.page), []);
    });
  });
});
