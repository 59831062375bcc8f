// How the page draws what the host tells it: progress events, launcher states, realm
// status and news.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { invalidState, launchBrowser, validState, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const GREEN = "rgb(74, 222, 128)";
const RED = "rgb(248, 113, 113)";
const FOLDER_OK = "Verified retail 1.14d MPQs found. TQ installs cleanly into TarnquillD2\\.";

function applyState(lp, state) {
  return lp.page.evaluate((s) => applyState(s), state);
}

describe("progress hook", () => {
  test("edge cases of percent and message", async () => {
    // The initial state is never answered: the hook works before it arrives.
    await withLauncher(browser, {}, async (lp) => {
      const cases = [
        { event: { percent: 40, message: "Checking mods/a.mpq" }, fill: "40%", pct: "40%", message: "Checking mods/a.mpq" },
        { event: { percent: 0, message: "Checking mods/b.mpq" }, fill: "0%", pct: "", message: "Checking mods/b.mpq" },
        { event: { percent: 55, message: "" }, fill: "55%", pct: "55%", message: "Checking mods/b.mpq" },
        { event: { percent: 150, message: "Almost" }, fill: "100%", pct: "150%", message: "Almost" },
        { event: { percent: -7, message: "" }, fill: "0%", pct: "", message: "Almost" },
        { event: { percent: 100 }, fill: "100%", pct: "100%", message: "Almost" },
        { event: { message: "Text only" }, fill: "100%", pct: "100%", message: "Text only" },
      ];
      for (const c of cases) {
        const event = { stage: "downloading", file: "mods/a.mpq", downloaded: 0, total: 0, ...c.event };
        await lp.pushProgress(event);
        const view = await lp.view();
        assert.deepEqual(
          { fill: view.fill, pct: view.pct, message: view.message },
          { fill: c.fill, pct: c.pct, message: c.message },
          JSON.stringify(c.event),
        );
      }
      assert.deepEqual(await lp.pendingNames(), ["tqGetState"]);
    });
  });

  test("a full bar is as wide as its track", async () => {
    await withLauncher(browser, {}, async (lp) => {
      await lp.pushProgress({ stage: "ready", file: "", downloaded: 0, total: 0, percent: 150, message: "Ready" });
      await lp.page.waitForFunction(() => {
        const fill = document.getElementById("progressFill").getBoundingClientRect();
        const track = document.querySelector(".progress-track").clientWidth;
        return Math.abs(fill.width - track) < 0.5;
      });
    });
  });
});

describe("applyState", () => {
  test("the initial state fills every control", async () => {
    await withLauncher(browser, {}, async (lp) => {
      await lp.resolve(
        "tqGetState",
        validState({
          config: { d2Dir: "D:\\Diablo II", skipToBNet: false, windowed: true, noSound: true, localServer: false, manifestUrl: "https://mirror.invalid/m.json" },
          status: { online: true, host: "realm.test-quill.invalid", port: 6112, latencyMs: 0 },
          version: "0.2.0",
          news: [{ date: "2025-01-02", title: "Launch", summary: "The realm opens." }],
        }),
      );
      const view = await lp.view();
      assert.equal(view.folder, "D:\\Diablo II");
      assert.deepEqual(view.options, [false, true, true, false]);
      assert.equal(view.gateway, "Gateway: realm.test-quill.invalid");
      assert.equal(view.validation, FOLDER_OK);
      assert.equal(view.validationClass, "validation-msg ok");
      assert.equal(view.validationColor, GREEN);
      assert.equal(view.playDisabled, false);
      assert.equal(view.statusText, "ONLINE (0ms)");
      assert.equal(view.dotClass, "dot online");
      assert.equal(view.badge, "v0.2.0");
      assert.deepEqual(view.news, ["news-item|news-meta=2025-01-02|news-title=Launch|news-summary=The realm opens."]);
    });
  });

  test("validation line and Play button follow the folder check", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const cases = [
        { name: "valid", state: validState(), text: FOLDER_OK, cls: "validation-msg ok", color: GREEN, play: true },
        {
          name: "two archives missing",
          state: invalidState(["d2data.mpq", "patch_d2.mpq"]),
          text: "Missing retail MPQs: d2data.mpq, patch_d2.mpq",
          cls: "validation-msg bad",
          color: RED,
          play: false,
        },
        { name: "valid again", state: validState(), text: FOLDER_OK, cls: "validation-msg ok", color: GREEN, play: true },
        {
          name: "valid, but the settings did not reach the disk",
          state: validState({ saveError: "open /g/TarnquillD2/launcher-config.json.tmp: read-only file system" }),
          text: "Settings not saved: open /g/TarnquillD2/launcher-config.json.tmp: read-only file system",
          cls: "validation-msg bad",
          color: RED,
          play: true,
        },
        { name: "invalid, empty list", state: invalidState([]), text: "Missing retail MPQs: ", cls: "validation-msg bad", color: RED, play: false },
        {
          name: "no folder there",
          state: validState({ validation: { valid: false, dir: "/gmaes/d2", missing: ["d2data.mpq", "d2exp.mpq", "patch_d2.mpq"], notFound: true } }),
          text: "Missing retail MPQs: d2data.mpq, d2exp.mpq, patch_d2.mpq",
          hint: "Folder not found. Check the path or use Browse.",
          cls: "validation-msg bad",
          color: RED,
          play: false,
        },
        {
          name: "no folder there, and the settings did not reach the disk",
          state: validState({
            validation: { valid: false, dir: "/gmaes/d2", missing: ["d2data.mpq"], notFound: true },
            saveError: "mkdir /gmaes: permission denied",
          }),
          text: "Missing retail MPQs: d2data.mpq",
          hint: "Folder not found. Check the path or use Browse. Settings not saved: mkdir /gmaes: permission denied",
          cls: "validation-msg bad",
          color: RED,
          play: false,
        },
        { name: "invalid, null list", state: invalidState(null), text: "Missing retail MPQs: ", cls: "validation-msg bad", color: RED, play: false },
        { name: "no validation at all", state: { config: {} }, text: "Missing retail MPQs: ", cls: "validation-msg bad", color: RED, play: false },
      ];
      // The line under the verdict, when it is shown at all.
      const hint = () => lp.page.evaluate(() => {
        const h = document.getElementById("dirHint");
        return h.hidden || h.getBoundingClientRect().height === 0 ? null : h.textContent;
      });
      for (const c of cases) {
        await applyState(lp, c.state);
        const view = await lp.view();
        assert.deepEqual(
          { text: view.validation, hint: await hint(), cls: view.validationClass, color: view.validationColor, play: !view.playDisabled },
          { text: c.text, hint: c.hint ?? null, cls: c.cls, color: c.color, play: c.play },
          c.name,
        );
      }
    });
  });

  test("gateway line and options follow the settings", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const cases = [
        { config: { d2Dir: "C:\\D2", skipToBNet: true, localServer: true }, gateway: "Gateway: 127.0.0.1 (LOCAL)", options: [true, false, false, true] },
        { config: { d2Dir: "C:\\D2", localServer: false, windowed: true }, gateway: "Gateway: realm.test-quill.invalid", options: [false, true, false, false] },
        { config: { localServer: "yes" }, gateway: "Gateway: realm.test-quill.invalid", options: [false, false, false, false] },
        { config: undefined, gateway: "Gateway: realm.test-quill.invalid", options: [false, false, false, false] },
      ];
      for (const c of cases) {
        await applyState(lp, validState({ config: c.config }));
        const view = await lp.view();
        assert.deepEqual(
          { gateway: view.gateway, options: view.options, folder: view.folder },
          { gateway: c.gateway, options: c.options, folder: c.config?.d2Dir ?? "" },
          JSON.stringify(c.config),
        );
      }
    });
  });

  test("news, version and status are replaced only by present values", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const welcome = (await lp.view()).news;
      assert.equal(welcome.length, 1);
      assert.match(welcome[0], /news-title=Welcome to Tarnquill Diablo 2/);

      const bare = { config: {}, validation: { valid: true, dir: "", missing: null } };
      await applyState(lp, bare);
      let view = await lp.view();
      assert.deepEqual(view.news, welcome, "no news key keeps the welcome item");
      assert.equal(view.badge, "v0.1.0");
      assert.equal(view.statusText, "Checking realm...", "no status keeps the status button");
      assert.equal(view.dotClass, "dot");

      const first = [
        { date: "d1", title: "t1", summary: "s1" },
        { title: "t2" },
      ];
      await applyState(lp, { ...bare, news: first, version: "1.2.3", status: { online: false, latencyMs: 0, error: "refused" } });
      view = await lp.view();
      const firstShown = [
        "news-item|news-meta=d1|news-title=t1|news-summary=s1",
        "news-item|news-meta=|news-title=t2|news-summary=",
      ];
      assert.deepEqual(view.news, firstShown);
      assert.equal(view.badge, "v1.2.3");
      assert.equal(view.statusText, "OFFLINE");
      assert.equal(view.dotClass, "dot offline");

      // The launcher's own version shows beside the mod's once a state names it, each
      // with its label.
      assert.equal((await lp.page.locator(".version-badge").innerText()).trim(), "Mod v1.2.3");
      await applyState(lp, { ...bare, version: "1.2.3", launcherVersion: "0.2.0" });
      assert.equal((await lp.page.locator(".version-badge").innerText()).trim(), "Mod v1.2.3 · Launcher v0.2.0");

      await applyState(lp, { ...bare, news: [], version: "" });
      view = await lp.view();
      assert.deepEqual(view.news, firstShown, "an empty list keeps the news shown");
      assert.equal(view.badge, "v1.2.3", "an empty version keeps the badge");

      await applyState(lp, { ...bare, news: [{ date: "d3", title: "t3", summary: "s3" }], status: { online: true, latencyMs: 87 } });
      view = await lp.view();
      assert.deepEqual(view.news, ["news-item|news-meta=d3|news-title=t3|news-summary=s3"]);
      assert.equal(view.statusText, "ONLINE (87ms)");
      assert.equal(view.dotClass, "dot online");
    });
  });

  test("a notice of the launcher shows while the state carries one, as text", async () => {
    await withLauncher(browser, {}, async (lp) => {
      assert.equal((await lp.view()).notice, null, "no notice before any state");
      const notice = "Launcher v0.2.0 is available: get it from <b>https://www.test-quill.invalid</b>";
      await applyState(lp, validState({ launcherNotice: notice }));
      let view = await lp.view();
      assert.equal(view.notice, notice);
      assert.equal(await lp.page.evaluate(() => document.getElementById("launcherNotice").children.length), 0);
      assert.equal(await lp.page.evaluate(() => document.getElementById("statusAnnouncer").textContent), notice);
      await applyState(lp, validState());
      view = await lp.view();
      assert.equal(view.notice, null, "a state without one hides it");
    });
  });

  test("another folder without news of its own shows the welcome item again", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const welcome = (await lp.view()).news;
      const folder = (d2Dir) => ({ config: { d2Dir }, validation: { valid: true, dir: d2Dir, missing: null } });
      const patch = [{ date: "d1", title: "Patch 1.1", summary: "s1" }];
      const shown = ["news-item|news-meta=d1|news-title=Patch 1.1|news-summary=s1"];
      const steps = [
        { state: { ...folder("/games/a"), news: patch, version: "1.1.0" }, news: shown, badge: "v1.1.0" },
        { state: { ...folder("/games/a"), version: "1.1.0" }, news: shown, badge: "v1.1.0" },
        { state: { ...folder("/games/new"), version: "0.1.0" }, news: welcome, badge: "v0.1.0" },
        { state: { ...folder("/games/new"), version: "0.1.0" }, news: welcome, badge: "v0.1.0" },
        { state: { ...folder("/games/a"), news: patch, version: "1.1.0" }, news: shown, badge: "v1.1.0" },
      ];
      for (const [i, step] of steps.entries()) {
        await applyState(lp, step.state);
        const view = await lp.view();
        assert.deepEqual([view.news, view.badge], [step.news, step.badge], `step ${i}`);
      }
    });
  });

  test("markup in the news is shown as text and never becomes elements", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const item = {
        date: "<i>today</i> &amp;",
        title: '<img src="x" onerror="window.__injected = 1"><b>Bold</b>',
        summary: "<script>window.__injected = 2</script>Line",
      };
      await lp.resolve("tqGetState", validState({ news: [item] }));
      await lp.page.waitForTimeout(100);
      const found = await lp.page.evaluate(() => ({
        injected: window.__injected,
        elements: document.querySelectorAll("#newsList img, #newsList b, #newsList i, #newsList script").length,
        parts: [...document.querySelectorAll("#newsList .news-item > *")].map((e) => [e.childElementCount, e.textContent]),
      }));
      assert.equal(found.injected, undefined);
      assert.equal(found.elements, 0);
      assert.deepEqual(found.parts, [
        [0, item.date],
        [0, item.title],
        [0, item.summary],
      ]);
    });
  });
});
