// What players of other launchers expect to find: Pause and Resume during an update,
// Repair, the news of the release announced before it downloads, the channel picker,
// and the About line with the support log; each by keyboard, with its texts and with
// axe-core's rules in its states.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFindings } from "./lib/axe.mjs";
import { downloadingEvent, launchBrowser, validState, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const settled = { tqGetState: { value: validState() } };
const axeAfterAnimations = async (lp) => {
  await lp.page.waitForTimeout(200); // the bar's width animation
  assert.deepEqual(await axeFindings(lp.page), []);
};
// Moves the keyboard focus onto `selector` with Tab alone, as a player without a mouse
// gets there.
async function tabTo(lp, selector) {
  for (let i = 0; i < 40; i++) {
    await lp.page.keyboard.press("Tab");
    if (await lp.page.evaluate((s) => document.activeElement === document.querySelector(s), selector)) {
      return;
    }
  }
  assert.fail(`${selector} is not reachable with Tab`);
}

describe("pause and resume", () => {
  const pauseButton = (lp) =>
    lp.page.evaluate(() => {
      const b = document.getElementById("pauseBtn");
      return b.hidden ? null : b.textContent;
    });

  test("Pause beside Cancel holds the run, Resume goes on, and neither shows while idle", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      assert.equal(await pauseButton(lp), null);
      await lp.page.click("text=Check Updates");
      await lp.pushProgress({ ...downloadingEvent, bytesDone: 3_800_000, bytesToFetch: 9_000_000 });
      assert.equal(await pauseButton(lp), "Pause");

      await tabTo(lp, "#pauseBtn");
      await lp.page.keyboard.press("Enter");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqPauseUpdate"), [{ name: "tqPauseUpdate", args: [] }]);
      assert.equal(await pauseButton(lp), "Resume");
      assert.equal((await lp.view()).message, "Paused. Press Resume to go on.");
      assert.equal(await lp.text("#statusAnnouncer"), "Paused. Press Resume to go on.");
      assert.equal(await lp.text("#progressDetail"), "Paused \u00b7 3.8 MB of 9.0 MB");
      // What still comes in moves the bar, but the line keeps saying the run is paused.
      await lp.pushProgress({ ...downloadingEvent, percent: 70, message: "Checking data/b.mpq..." });
      assert.deepEqual([(await lp.view()).message, (await lp.view()).pct], ["Paused. Press Resume to go on.", "70%"]);
      await axeAfterAnimations(lp);

      await lp.page.keyboard.press("Space");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqResumeUpdate"), [{ name: "tqResumeUpdate", args: [] }]);
      assert.equal(await pauseButton(lp), "Pause");
      assert.equal((await lp.view()).message, "Resuming...");

      await lp.resolve("tqCheckAndUpdate", { ok: true, version: "1.2.0", message: "Updated 3 file(s) to v1.2.0." });
      assert.equal(await pauseButton(lp), null);
      assert.equal((await lp.view()).message, "Updated 3 file(s) to v1.2.0.");
    });
  });

  test("Escape still cancels a paused run, and Pause goes with Cancel", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("#repairBtn");
      await lp.page.click("#pauseBtn");
      await lp.page.keyboard.press("Escape");
      await lp.settled();
      assert.equal((await lp.calls("tqCancelUpdate")).length, 1);
      assert.equal((await lp.view()).message, "Cancelling...");
      assert.equal(await lp.page.isDisabled("#pauseBtn"), true);
      await lp.page.click("#pauseBtn", { force: true });
      assert.equal((await lp.calls("tqResumeUpdate")).length, 0);
    });
  });
});

describe("repair", () => {
  test("runs once as an update does and says what it fixed and removed, each file behind Details", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await tabTo(lp, "#repairBtn");
      await lp.page.keyboard.press("Enter");
      await lp.page.click("#repairBtn"); // a second press while it runs starts nothing
      await lp.page.click("text=Check Updates");
      await lp.settled();
      assert.equal((await lp.calls("tqRepair")).length, 1);
      assert.deepEqual(await lp.calls("tqCheckAndUpdate"), []);
      const busy = await lp.view();
      assert.deepEqual([busy.message, busy.playDisabled], ["Repairing: checking every file of Tarnquill Diablo 2...", true]);

      await lp.resolve("tqRepair", {
        ok: true,
        version: "1.2.0",
        message: "Repaired v1.2.0: 1 file(s) fixed, 2 removed.",
        fixed: ["data/tq.mpq"],
        removed: ["beta-notes.txt", "data/<b>old</b>.txt"],
      });
      const done = await lp.view();
      assert.deepEqual([done.message, done.pct, done.playDisabled], ["Repaired v1.2.0: 1 file(s) fixed, 2 removed.", "100%", false]);
      await lp.page.click("#errorDetailsBtn");
      assert.equal(
        await lp.text("#errorDetails"),
        "Fixed: data/tq.mpq. Removed: beta-notes.txt, data/<b>old</b>.txt.",
      );
      assert.equal(await lp.page.locator("#errorDetails b").count(), 0, "file names are text");
      await axeAfterAnimations(lp);
    });
  });

  test("a failed repair keeps its text and plain line", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("#repairBtn");
      await lp.resolve("tqRepair", { ok: false, error: "manifest HTTP 503 from https://h/m.json", hint: "The update server has a problem. Try again later." });
      assert.equal((await lp.view()).message, "Repair failed: manifest HTTP 503 from https://h/m.json");
      assert.equal(await lp.text("#errorHint"), "The update server has a problem. Try again later.");
    });
  });
});

describe("the news of the release announced", () => {
  const LINE = "Update available: v1.2.0 (241 MB)";
  const coming = [{ date: "2027-01-02", title: "Release <i>1.2.0</i>", summary: "A new act boss." }];
  const installed = [{ date: "2026-12-01", title: "Release 1.1.0", summary: "Ladder reset." }];
  const newsShown = (lp) =>
    lp.page.evaluate(() => [...document.getElementById("newsList").children].map((n) => n.textContent));
  const expanded = (lp) => lp.page.getAttribute("#updateNotice", "aria-expanded");

  test("the announcement opens the news it brings in place of the installed release's, and closes it again", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState({ news: installed }) } } }, async (lp) => {
      await lp.page.evaluate((a) => window.__tqUpdateAvailable(a), { text: LINE, news: coming });
      assert.equal(await lp.text("#updateNotice"), LINE);
      assert.equal(await expanded(lp), "false");

      await tabTo(lp, "#updateNotice");
      await lp.page.keyboard.press("Enter");
      assert.equal(await expanded(lp), "true");
      assert.deepEqual(await newsShown(lp), ["Coming with the update:", "2027-01-02Release <i>1.2.0</i>A new act boss."]);
      assert.equal(await lp.page.locator("#newsList i").count(), 0, "news is text");
      await axeAfterAnimations(lp);

      // The installed release's news that comes meanwhile waits for the announcement to
      // close.
      const newer = [{ date: "2026-12-02", title: "Release 1.1.1", summary: "A fix." }];
      await lp.answer("tqSaveConfig", { value: validState({ news: newer, updateAvailable: LINE, pendingNews: coming }) });
      await lp.page.click("#saveBtn");
      await lp.settled();
      assert.equal((await newsShown(lp))[0], "Coming with the update:");
      await lp.page.focus("#updateNotice");
      await lp.page.keyboard.press("Space");
      assert.equal(await expanded(lp), "false");
      assert.deepEqual(await newsShown(lp), ["2026-12-02Release 1.1.1A fix."]);
    });
  });

  test("comes with the state too, and an announcement without news opens nothing", async () => {
    const state = validState({ news: installed, updateAvailable: LINE, pendingNews: coming });
    await withLauncher(browser, { answers: { tqGetState: { value: state } } }, async (lp) => {
      assert.equal(await lp.page.isEnabled("#updateNotice"), true);
      await lp.page.click("#updateNotice");
      assert.equal((await newsShown(lp)).length, 2);

      // Another release announced: the installed news is back, and this one has no news.
      await lp.page.evaluate((t) => window.__tqUpdateAvailable(t), "Update available: v1.3.0 (2 MB)");
      assert.equal(await expanded(lp), "false");
      assert.deepEqual(await newsShown(lp), ["2026-12-01Release 1.1.0Ladder reset."]);
      assert.equal(await lp.page.isDisabled("#updateNotice"), true);
    });
  });
});

describe("the channel picker", () => {
  const offers = [
    { name: "beta", title: "Public beta", manifestUrl: "https://h/beta.json" },
    { name: "ptr", title: "Test realm <s>2</s>", manifestUrl: "https://h/ptr.json" },
  ];
  const picker = (lp) =>
    lp.page.evaluate(() => {
      const row = document.getElementById("channelRow");
      const select = document.getElementById("channelSelect");
      return row.hidden ? null : { value: select.value, options: [...select.options].map((o) => `${o.value}=${o.textContent}`) };
    });

  test("shows no picker, and sends no channel, when no release offers one", async () => {
    await withLauncher(browser, { answers: { ...settled, tqSaveConfig: { value: validState() } } }, async (lp) => {
      assert.equal(await picker(lp), null);
      await lp.page.click("#saveBtn");
      await lp.settled();
      assert.equal("channel" in (await lp.calls("tqSaveConfig"))[0].args[0], false);
    });
  });

  test("offers the live channel and the offered ones by title, and saves the choice made by keyboard", async () => {
    const state = validState({ channels: offers });
    await withLauncher(browser, { answers: { tqGetState: { value: state } } }, async (lp) => {
      assert.deepEqual(await picker(lp), { value: "live", options: ["live=Live", "beta=Public beta", "ptr=Test realm <s>2</s>"] });
      await axeAfterAnimations(lp);

      await tabTo(lp, "#channelSelect");
      await lp.page.keyboard.press("ArrowDown");
      await lp.settled();
      const saves = await lp.calls("tqSaveConfig");
      assert.equal(saves.length, 1);
      assert.equal(saves[0].args[0].channel, "beta");
      // The host's answer decides what is followed: a channel it refused goes back.
      await lp.resolve("tqSaveConfig", validState({ channels: offers }));
      assert.equal((await picker(lp)).value, "live");
    });
  });

  test("a channel the settings file names, and no release offers, shows by its name", async () => {
    const state = validState({ channels: offers, config: { ...validState().config, channel: "staging" } });
    await withLauncher(browser, { answers: { tqGetState: { value: state } } }, async (lp) => {
      assert.deepEqual(await picker(lp), {
        value: "staging",
        options: ["live=Live", "beta=Public beta", "ptr=Test realm <s>2</s>", "staging=staging"],
      });
    });
  });
});

describe("the About line", () => {
  test("names the launcher's version and the support log, whose folder opens by keyboard", async () => {
    const state = validState({ launcherVersion: "0.2.0", logFile: "/home/p/.local/state/tarnquill-launcher/launcher.log" });
    await withLauncher(browser, { answers: { tqGetState: { value: state } } }, async (lp) => {
      assert.equal(await lp.text("#aboutLine"), "Tarnquill launcher v0.2.0");
      assert.equal(await lp.text("#logPath"), "Support log: /home/p/.local/state/tarnquill-launcher/launcher.log");
      assert.equal(
        await lp.page.evaluate(() => getComputedStyle(document.getElementById("logFile")).userSelect),
        "text",
        "the path can be copied",
      );
      await tabTo(lp, "#openLogBtn");
      await lp.page.keyboard.press("Enter");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqOpenLogFolder"), [{ name: "tqOpenLogFolder", args: [] }]);
      await axeAfterAnimations(lp);
    });
  });

  test("opens the log folder also while an update runs", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("text=Check Updates");
      await lp.page.click("#openLogBtn");
      await lp.settled();
      assert.equal((await lp.calls("tqOpenLogFolder")).length, 1);
    });
  });
});
