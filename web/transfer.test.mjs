// The transfer line under the bar: bytes done and to fetch, the speed and the time left,
// from the run's byte counts in the progress events.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { downloadingEvent, launchBrowser, validState, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const settled = { tqGetState: { value: validState() } };
const MB = 1_000_000;

// The page's clock for the line, set by the test; its refresh timer stays real.
async function controlClock(lp) {
  await lp.page.evaluate(() => {
    let now = 0;
    performance.now = () => now;
    window.__setNow = (ms) => {
      now = ms;
    };
  });
  return (ms) => lp.page.evaluate((t) => window.__setNow(t), ms);
}

const detail = (lp) => lp.text("#progressDetail");
const bytesEvent = (done, toFetch = 241 * MB) => ({ ...downloadingEvent, bytesDone: done, bytesToFetch: toFetch });
// Longer than one refresh of the line.
const aRefresh = (lp) => lp.page.waitForTimeout(400);

// Each case's input with what the page's function `name` makes of it.
async function pageTable(name, cases) {
  let got;
  await withLauncher(browser, { answers: settled }, async (lp) => {
    got = await lp.page.evaluate(([fn, all]) => all.map(([input]) => [input, window[fn](input)]), [name, cases]);
  });
  return got;
}

describe("sizes and times", () => {
  // The launcher's own messages write sizes with the same table (src/base/strings_test.cpp).
  test("sizes take decimal units chosen by size", async () => {
    const cases = [
      [0, "0 B"],
      [999, "999 B"],
      [1000, "1.0 kB"],
      [1049, "1.0 kB"],
      [1050, "1.1 kB"],
      [9949, "9.9 kB"],
      [9950, "10 kB"],
      [999499, "999 kB"],
      [999500, "1.0 MB"],
      [5_800_000, "5.8 MB"],
      [82_000_000, "82 MB"],
      [241_499_999, "241 MB"],
      [1_500_000_000, "1.5 GB"],
      [4 * 2 ** 30, "4.3 GB"],
      [999_500_000_000_000, "1000 TB"],
    ];
    assert.deepEqual(await pageTable("formatBytes", cases), cases);
  });

  test("the time left is rounded to what a player reads", async () => {
    const cases = [
      [0.2, "about 1 s left"],
      [27.4, "about 27 s left"],
      [59.4, "about 59 s left"],
      [59.6, "about 1 min left"],
      [150, "about 3 min left"],
      [3000, "about 50 min left"],
      [3599, "about 1 h 0 min left"],
      [3600, "about 1 h 0 min left"],
      [7500, "about 2 h 5 min left"],
    ];
    assert.deepEqual(await pageTable("formatTimeLeft", cases), cases);
  });
});

describe("during an update", () => {
  test("the line shows the bytes, then the speed and the time left, and slows when nothing comes", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      const setNow = await controlClock(lp);
      await lp.page.click("text=Check Updates");
      assert.equal(await detail(lp), "", "before the first byte count");

      await lp.pushProgress(bytesEvent(53 * MB));
      assert.equal(await detail(lp), "53 MB of 241 MB", "no speed from one reading");

      await setNow(5000);
      await lp.pushProgress(bytesEvent(82 * MB));
      assert.equal(await detail(lp), "82 MB of 241 MB \u00b7 5.8 MB/s \u00b7 about 27 s left");
      const view = await lp.view();
      assert.equal(view.message, downloadingEvent.message, "the status text stays as the event has it");
      assert.equal(view.pct, "64%", "the bar keeps the run's percent");

      // No event for five seconds: the line, refreshed on its own, shows the stall.
      await setNow(10_000);
      await aRefresh(lp);
      assert.equal(await detail(lp), "82 MB of 241 MB \u00b7 0 B/s");

      await setNow(11_000);
      await lp.pushProgress({ ...bytesEvent(241 * MB), stage: "ready", percent: 100, message: "Ready." });
      assert.match(await detail(lp), /^241 MB of 241 MB \u00b7 [0-9.]+ MB\/s$/, "nothing left, no time left");

      await lp.resolve("tqCheckAndUpdate", { ok: true, version: "1.2.0", message: "Updated 3 file(s) to v1.2.0." });
      await aRefresh(lp);
      assert.equal(await detail(lp), "", "the answer ends the line");
    });
  });

  test("events without byte counts read as before, an error ends the line, a new run starts it afresh", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      const setNow = await controlClock(lp);
      await lp.page.click("text=Check Updates");
      await lp.pushProgress(downloadingEvent);
      assert.equal(await detail(lp), "", "an event of a run that knows no sizes");
      assert.equal((await lp.view()).message, downloadingEvent.message);

      await lp.pushProgress(bytesEvent(100 * MB));
      await lp.pushProgress({ stage: "error", file: "a.mpq", downloaded: 0, total: 0, percent: 0, message: "writing a.mpq: no space left on device", bytesDone: 100 * MB, bytesToFetch: 241 * MB });
      assert.equal(await detail(lp), "");
      await lp.resolve("tqCheckAndUpdate", { ok: false, error: "writing a.mpq: no space left on device" });

      await lp.page.click("text=Check Updates");
      await setNow(20_000);
      await lp.pushProgress(bytesEvent(1 * MB, 10 * MB));
      await setNow(22_000);
      await lp.pushProgress(bytesEvent(5 * MB, 10 * MB));
      assert.equal(await detail(lp), "5.0 MB of 10 MB \u00b7 2.0 MB/s \u00b7 about 3 s left", "no speed from the run before");
      await lp.resolve("tqCheckAndUpdate", { ok: true, message: "Updated 1 file(s) to v1." });
    });
  });

  test("screen readers hear the stages, not each new figure of the line", async () => {
    await withLauncher(browser, { answers: settled }, async (lp) => {
      const setNow = await controlClock(lp);
      await lp.page.click("text=Check Updates");
      await lp.pushProgress(bytesEvent(10 * MB));
      const heard = await lp.text("#statusAnnouncer");
      for (const [at, done] of [
        [1000, 20 * MB],
        [2000, 30 * MB],
      ]) {
        await setNow(at);
        await lp.pushProgress(bytesEvent(done));
      }
      await aRefresh(lp);
      assert.equal(await lp.text("#statusAnnouncer"), heard, "the status region holds the stage's first words");
      assert.match(await detail(lp), /^30 MB of 241 MB/);
      const live = await lp.page.evaluate(() => {
        const line = document.getElementById("progressDetail");
        return line.closest("[aria-live], [role=status], [role=alert], [role=log]")?.id ?? null;
      });
      assert.equal(live, null, "the line is in no live region");
      await lp.resolve("tqCheckAndUpdate", { ok: true, message: "Updated." });
    });
  });
});
