// What the page asks of the host when the player acts, and what it shows with the answers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, validState, websiteDomain, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const settled = { tqGetState: { value: validState() } };
const CHECKING_UPDATES = `Checking ${websiteDomain} for updates...`;
const LAUNCHING = "Verifying client and launching Tarnquill Diablo 2...";
const storedConfig = validState().config;

describe("settings", () => {
  test("ticking Local Dev Server saves at once and the answer moves the gateway", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("text=Local Dev Server (-local)");
      const saves = await lp.calls("tqSaveConfig");
      assert.deepEqual(saves, [{ name: "tqSaveConfig", args: [{ ...storedConfig, localServer: true }] }]);
      assert.equal((await lp.view()).gateway, "Gateway: realm.test-quill.invalid", "changed before the answer");

      await lp.resolve("tqSaveConfig", validState({ config: { ...storedConfig, localServer: true } }));
      assert.equal((await lp.view()).gateway, "Gateway: 127.0.0.1 (LOCAL)");

      await lp.page.click("text=Local Dev Server (-local)");
      assert.equal((await lp.calls("tqSaveConfig"))[1].args[0].localServer, false);
      await lp.resolve("tqSaveConfig", validState());
      assert.equal((await lp.view()).gateway, "Gateway: realm.test-quill.invalid");
    });
  });

  test("each option saves when changed; typing a folder does not, Save does", async () => {
    const withOverride = validState({ config: { ...storedConfig, manifestUrl: "https://mirror.invalid/m.json" } });
    await withLauncher(browser, { answers: { tqGetState: { value: withOverride }, tqSaveConfig: { value: withOverride } } }, async (lp) => {
      await lp.page.fill("#d2DirInput", "  F:\\Games\\Diablo II\u00a0\t");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqSaveConfig"), [], "typing saved");

      await lp.page.click("text=Save");
      for (const id of ["optSkipToBNet", "optWindowed", "optNoSound"]) {
        await lp.page.click(`#${id}`);
      }
      const sent = (await lp.calls("tqSaveConfig")).map((c) => c.args);
      assert.equal(sent.length, 4);
      for (const args of sent) {
        assert.equal(args.length, 1);
        assert.deepEqual(Object.keys(args[0]).sort(), ["d2Dir", "localServer", "noSound", "skipToBNet", "windowed"]);
      }
      assert.equal(sent[0][0].d2Dir, "F:\\Games\\Diablo II", "the folder is sent trimmed");
      // Each save's answer redraws the options from the stored settings.
      assert.deepEqual(sent.slice(1).map(([c]) => [c.skipToBNet, c.windowed, c.noSound]), [
        [false, false, false],
        [true, true, false],
        [true, false, true],
      ]);
    });
  });
});

describe("folder field", () => {
  test("Enter in the field saves the folder typed, and only Enter does", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.fill("#d2DirInput", "  ~/Games/Diablo II ");
      await lp.page.press("#d2DirInput", "Tab");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqSaveConfig"), [], "typing and leaving the field saved");
      await lp.page.press("#d2DirInput", "Enter");
      await lp.settled();
      const saves = await lp.calls("tqSaveConfig");
      assert.deepEqual(saves.map((c) => c.args), [[{ ...storedConfig, d2Dir: "~/Games/Diablo II" }]]);
      await lp.resolve("tqSaveConfig", validState({ config: { ...storedConfig, d2Dir: "/home/p/Games/Diablo II" } }));
      assert.equal((await lp.view()).folder, "/home/p/Games/Diablo II", "the answer shows the folder as stored");
    });
  });

  test("Browse asks the host for a folder, starting from the one typed, and saves the one picked", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.fill("#d2DirInput", " D:\\Old ");
      await lp.page.click("text=Browse…");
      await lp.page.click("text=Browse…");
      await lp.settled();
      assert.deepEqual(await lp.calls("tqBrowseFolder"), [{ name: "tqBrowseFolder", args: [{ d2Dir: "D:\\Old" }] }], "one picker at a time");
      assert.deepEqual(await lp.calls("tqSaveConfig"), [], "saved before a folder was picked");

      await lp.resolve("tqBrowseFolder", { d2Dir: "E:\\Games\\Diablo II" });
      assert.equal((await lp.view()).folder, "E:\\Games\\Diablo II");
      assert.deepEqual((await lp.calls("tqSaveConfig")).map((c) => c.args), [[{ ...storedConfig, d2Dir: "E:\\Games\\Diablo II" }]]);
      await lp.resolve("tqSaveConfig", validState({ config: { ...storedConfig, d2Dir: "E:\\Games\\Diablo II" } }));

      // Cancelled: the field and the settings stay as they were.
      await lp.page.click("text=Browse…");
      await lp.resolve("tqBrowseFolder", { d2Dir: "" });
      assert.equal((await lp.view()).folder, "E:\\Games\\Diablo II");
      assert.equal((await lp.calls("tqSaveConfig")).length, 1);
      assert.equal((await lp.calls("tqBrowseFolder")).length, 2);
    });
  });
});

describe("realm status", () => {
  test("the status button asks again and shows the answer", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      assert.equal((await lp.view()).statusText, "ONLINE (42ms)");
      await lp.page.click("#statusPill");
      let view = await lp.view();
      assert.deepEqual([view.statusText, view.dotClass], ["Checking...", "dot online"]);
      assert.deepEqual((await lp.calls("tqCheckStatus"))[0].args, []);

      await lp.resolve("tqCheckStatus", { online: false, host: "realm.test-quill.invalid", port: 6112, latencyMs: 0, error: "timed out" });
      view = await lp.view();
      assert.deepEqual([view.statusText, view.dotClass], ["OFFLINE", "dot offline"]);
    });
  });

  test("a rejected refresh leaves Checking... in place", async () => {
    await withLauncher(browser, { answers: settled, allowPageErrors: true }, async (lp) => {
      await lp.page.click("#statusPill");
      await lp.reject("tqCheckStatus", "bad arguments");
      const view = await lp.view();
      assert.deepEqual([view.statusText, view.dotClass], ["Checking...", "dot online"]);
      assert.equal((await lp.calls("tqGetState")).length, 1);
    });
  });
});

describe("update check", () => {
  const cases = [
    { name: "up to date", result: { ok: true }, message: "Client is up to date.", pct: "100%", fill: "100%" },
    { name: "with a message", result: { ok: true, version: "0.4.0", message: "Updated 2 file(s)." }, message: "Updated 2 file(s).", pct: "100%", fill: "100%", badge: "v0.4.0" },
    {
      name: "failed after the manifest arrived",
      result: { ok: false, version: "0.4.1", error: "downloading mods/a.mpq: HTTP 404", news: [{ date: "d", title: "Hotfix", summary: "s" }] },
      message: "Update check skipped: downloading mods/a.mpq: HTTP 404",
      pct: "",
      fill: "0%",
      badge: "v0.4.1",
      news: ["news-item|news-meta=d|news-title=Hotfix|news-summary=s"],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      // The manifest address is overridden in the settings; the page still names the web site.
      const state = validState({ config: { ...storedConfig, manifestUrl: "https://mirror.invalid/m.json" }, version: "0.3.0" });
      await withLauncher(browser, { answers: { tqGetState: { value: state } } }, async (lp) => {
        const welcome = (await lp.view()).news;
        await lp.page.click("text=Check Updates");
        let view = await lp.view();
        assert.deepEqual([view.message, view.pct, view.fill, view.playDisabled], [CHECKING_UPDATES, "10%", "10%", true]);
        assert.deepEqual((await lp.calls("tqCheckAndUpdate"))[0].args, []);

        await lp.pushProgress({ stage: "checking", file: "mods/a.mpq", downloaded: 0, total: 0, percent: 50, message: "Checking mods/a.mpq" });
        assert.equal((await lp.view()).message, "Checking mods/a.mpq");

        await lp.resolve("tqCheckAndUpdate", c.result);
        view = await lp.view();
        assert.deepEqual([view.message, view.pct, view.fill], [c.message, c.pct, c.fill]);
        // The state fetched afterwards carries 0.3.0 again: the badge shows the last word.
        assert.equal((await lp.calls("tqGetState")).length, 2, "state fetched after the check");
        assert.equal(view.badge, "v0.3.0");
        assert.deepEqual(view.news, c.news ?? welcome);
        assert.equal(view.playDisabled, false);
      });
    });
  }

  test("the badge shows the result's version until the fresh state arrives", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.answer("tqGetState", null);
      await lp.page.click("text=Check Updates");
      await lp.resolve("tqCheckAndUpdate", { ok: true, version: "0.5.0" });
      assert.equal((await lp.view()).badge, "v0.5.0");
      assert.equal((await lp.view()).playDisabled, false, "busy ends before the state arrives");
      await lp.resolve("tqGetState", validState({ version: "0.5.0" }));
      assert.equal((await lp.view()).badge, "v0.5.0");
    });
  });
});

describe("play", () => {
  const cases = [
    { name: "launched", result: { ok: true }, message: "Launched Tarnquill Diablo 2!", pct: "100%", fill: "100%" },
    { name: "launched with a message", result: { ok: true, message: "Started d2.exe." }, message: "Started d2.exe.", pct: "100%", fill: "100%" },
    { name: "failed", result: { ok: false, error: "d2.exe not found" }, message: "Launch failed: d2.exe not found", pct: "", fill: "0%" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withLauncher(browser, { answers: settled }, async (lp) => {
        await lp.page.click("#playBtn");
        let view = await lp.view();
        assert.deepEqual([view.message, view.pct, view.fill, view.playDisabled], [LAUNCHING, "25%", "25%", true]);
        await lp.resolve("tqPlay", c.result);
        view = await lp.view();
        assert.deepEqual([view.message, view.pct, view.fill, view.playDisabled], [c.message, c.pct, c.fill, false]);
        assert.equal((await lp.calls("tqGetState")).length, 2, "state fetched after playing");
      });
    });
  }

  test("a folder typed but not saved is what Play sends", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.fill("#d2DirInput", " \tE:\\Games\\D2 LoD  ");
      await lp.page.click("#playBtn");
      assert.deepEqual(await lp.calls("tqPlay"), [{ name: "tqPlay", args: [{ ...storedConfig, d2Dir: "E:\\Games\\D2 LoD" }] }]);
      assert.deepEqual(await lp.calls("tqSaveConfig"), []);
      await lp.resolve("tqPlay", { ok: true });
    });
  });

  test("two quick clicks start one action, and an update check waits its turn", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.evaluate(() => {
        const play = document.getElementById("playBtn");
        play.click();
        play.click();
        // Also past the disabled button: the busy flag alone must hold.
        onPlayClicked();
        runUpdateCheck();
      });
      await lp.page.click("text=Check Updates");
      await lp.settled();
      assert.equal((await lp.calls("tqPlay")).length, 1);
      assert.equal((await lp.calls("tqCheckAndUpdate")).length, 0);
      assert.equal((await lp.view()).message, LAUNCHING);

      await lp.resolve("tqPlay", { ok: true });
      await lp.page.click("text=Check Updates");
      assert.equal((await lp.calls("tqCheckAndUpdate")).length, 1, "busy was not cleared");
    });
  });

  test("saving and refreshing still work while playing, and Play stays disabled", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.click("#playBtn");
      await lp.page.click("text=Disable Sound (-ns)");
      await lp.page.click("#statusPill");
      assert.equal((await lp.calls("tqSaveConfig")).length, 1);
      assert.equal((await lp.calls("tqCheckStatus")).length, 1);

      await lp.resolve("tqSaveConfig", validState({ config: { ...storedConfig, noSound: true } }));
      await lp.resolve("tqCheckStatus", { online: true, host: "h", port: 6112, latencyMs: 9 });
      let view = await lp.view();
      assert.deepEqual([view.options[2], view.statusText, view.playDisabled], [true, "ONLINE (9ms)", true]);

      await lp.resolve("tqPlay", { ok: true });
      view = await lp.view();
      assert.equal(view.playDisabled, false);
    });
  });
});

describe("keyboard focus after an action", () => {
  const focusedId = (lp) => lp.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

  test("Space on Play: a second Space while it runs starts nothing, one after it plays again", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.focus("#playBtn");
      await lp.page.keyboard.press("Space");
      await lp.page.keyboard.press("Space");
      await lp.settled();
      assert.equal((await lp.calls("tqPlay")).length, 1, "Space while busy started another action");

      await lp.resolve("tqPlay", { ok: true });
      assert.equal(await focusedId(lp), "playBtn", "the focus did not come back to Play");
      await lp.page.keyboard.press("Space");
      await lp.settled();
      assert.equal((await lp.calls("tqPlay")).length, 2);
      await lp.resolve("tqPlay", { ok: true });
    });
  });

  test("Check Updates by keyboard keeps the focus on its button, also when it is rejected", async () => {
    await withLauncher(browser, { answers: settled, allowPageErrors: true }, async (lp) => {
      await lp.page.focus("#checkUpdatesBtn");
      await lp.page.keyboard.press("Enter");
      await lp.reject("tqCheckAndUpdate", "bad arguments");
      assert.equal(await focusedId(lp), "checkUpdatesBtn");
    });
  });

  test("Play left disabled by a bad folder hands the focus to the folder field", async () => {
    const invalid = validState({ validation: { valid: false, dir: "", missing: ["d2exp.mpq"] } });
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.focus("#playBtn");
      await lp.page.keyboard.press("Space");
      await lp.answer("tqGetState", { value: invalid });
      await lp.resolve("tqPlay", { ok: false, error: "Invalid Diablo II folder" });
      assert.equal((await lp.view()).playDisabled, true);
      assert.equal(await focusedId(lp), "d2DirInput");
    });
  });

  test("a player who moved the focus during the action keeps it there", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      await lp.page.focus("#playBtn");
      await lp.page.keyboard.press("Space");
      await lp.page.focus("#optNoSound");
      await lp.resolve("tqPlay", { ok: true });
      assert.equal(await focusedId(lp), "optNoSound");
    });
  });
});

describe("rejected actions", () => {
  for (const [button, name, startText, startPct] of [
    ["text=Check Updates", "tqCheckAndUpdate", CHECKING_UPDATES, "10%"],
    ["#playBtn", "tqPlay", LAUNCHING, "25%"],
  ]) {
    test(`${name} rejected: busy ends, the state is fetched, the start text stays`, async () => {
      await withLauncher(browser, { answers: settled, allowPageErrors: true }, async (lp) => {
        await lp.answer("tqGetState", { value: validState({ version: "0.9.9" }) });
        await lp.page.click(button);
        await lp.reject(name, "bad arguments");
        const view = await lp.view();
        assert.deepEqual([view.message, view.pct, view.badge, view.playDisabled], [startText, startPct, "v0.9.9", false]);
        assert.equal((await lp.calls("tqGetState")).length, 2);

        await lp.page.click(button);
        assert.equal((await lp.calls(name)).length, 2, "a new action can start");
      });
    });
  }

  test("Play comes back even when the state after a failed action cannot be had", async () => {
    await withLauncher(browser, { answers: settled, allowPageErrors: true }, async (lp) => {
      await lp.answer("tqGetState", { reject: "host gone" });
      await lp.page.click("#playBtn");
      await lp.reject("tqPlay", "bad arguments");
      assert.equal((await lp.view()).playDisabled, false);
    });
  });

  test("Play stays disabled after an action when the folder was invalid", async () => {
    const invalid = validState({ validation: { valid: false, dir: "", missing: ["d2exp.mpq"] } });
    await withLauncher(browser, { answers: { tqGetState: { value: invalid } }, allowPageErrors: true }, async (lp) => {
      assert.equal((await lp.view()).playDisabled, true);
      await lp.page.click("text=Check Updates");
      await lp.answer("tqGetState", { reject: "host gone" });
      await lp.resolve("tqCheckAndUpdate", { ok: true });
      assert.equal((await lp.view()).playDisabled, true);
    });
  });
});

describe("web site link", () => {
  test("asks the host to open the web site", async () => {
    await withLauncher(browser, { answers: { ...settled, tqOpenWebsite: { value: null } } }, async (lp) => {
      await lp.page.click(`text=${websiteDomain}`);
      assert.deepEqual(await lp.calls("tqOpenWebsite"), [{ name: "tqOpenWebsite", args: [] }]);
      assert.equal((await lp.view()).message, "Ready.");
    });
  });
});
