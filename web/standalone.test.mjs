// The page as built: its placeholders, its load-time content in an ordinary browser (no
// host functions), its sealed-off network, and how it fills the launcher window.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  downloadingEvent,
  fillPage,
  launchBrowser,
  readTemplate,
  testSettings,
  validState,
  webDir,
  websiteDomain,
  withLauncher,
} from "./lib/launcher.mjs";

// The window's minimum page size and background colour, as the program's page header
// gives them to the window.
const entryPoint = readFileSync(resolve(webDir, "../src/app/page.h"), "utf8");
function entryConstant(name) {
  const found = entryPoint.match(new RegExp(`${name} = (0x[0-9a-f]+|\\d+);`));
  assert.ok(found, `${name} not found in page.h`);
  return Number(found[1]);
}
const minimumSize = { width: entryConstant("kPageMinWidth"), height: entryConstant("kPageMinHeight") };
const windowBackground = entryConstant("kPageBackground");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("build-time settings", () => {
  test("the template carries its placeholders and nothing else is left after filling", () => {
    const template = readTemplate();
    assert.match(template, /@TQ_REALM_HOST@/);
    assert.match(template, /@TQ_WEBSITE_URL@/);
    assert.match(template, /placeholder="@TQ_FOLDER_EXAMPLE@"/);
    const filled = fillPage(template);
    assert.doesNotMatch(filled, /@[A-Z0-9_]+@/, "a placeholder the build does not know");
    assert.ok(filled.includes(testSettings.TQ_REALM_HOST));
  });

  test("the page loads nothing from outside itself", () => {
    const template = readTemplate();
    assert.doesNotMatch(template, /\b(src|href)\s*=/i);
    assert.doesNotMatch(template, /@import|<link\b|<iframe\b|<img\b|<object\b/i);
    assert.doesNotMatch(template, /\burl\(/);
  });
});

describe("in an ordinary browser, without the launcher's host functions", () => {
  test("shows its load-time content without errors or requests", async () => {
    await withLauncher(browser, { host: false }, async (lp) => {
      const { page } = lp;
      assert.equal(await page.title(), "Tarnquill Diablo 2 \u2014 Launcher");
      assert.equal(await page.getAttribute("html", "lang"), "en");
      const expected = {
        ".brand-title": "Tarnquill Diablo 2",
        "#gatewaySub": "Gateway: realm.test-quill.invalid",
        "#statusText": "Checking realm...",
        "#newsList .news-meta": "CLOSED BETA \u2022 v0.1.0",
        "#newsList .news-title": "Welcome to Tarnquill Diablo 2",
        "#newsList .news-summary":
          "Native 16:9 widescreen, borderless fullscreen (Alt+Enter), and dedicated live realm at realm.test-quill.invalid.",
        "#versionBadge": "v0.1.0",
        "#dirValidation": "Detecting retail 1.14d installation...",
        "#statusMessage": "Ready.",
        "#progressPct": "",
        "#playBtn": "Play",
        "#websiteLink": websiteDomain,
        "#aboutLine": "Tarnquill launcher",
      };
      for (const [selector, text] of Object.entries(expected)) {
        assert.equal((await lp.text(selector)).trim(), text, selector);
      }
      assert.equal(await page.locator("#newsList .news-item").count(), 1);
      assert.equal(await page.inputValue("#d2DirInput"), "");
      assert.equal(await page.getAttribute("#d2DirInput", "placeholder"), testSettings.TQ_FOLDER_EXAMPLE);
      assert.deepEqual(
        await page.evaluate(() =>
          ["optSkipToBNet", "optWindowed", "optNoSound", "optLocalServer"].map(
            (id) => document.getElementById(id).checked,
          ),
        ),
        [true, false, false, false],
      );
      assert.equal(await page.isEnabled("#playBtn"), true);
      assert.equal(await page.getAttribute("#statusPill", "title"), "Click to refresh realm status");
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("progressFill")).width), "0px");

      // Every control is a no-op here, and none of them raises an error.
      await page.click("#statusPill");
      await page.click("text=Check Updates");
      await page.click("text=Save");
      await page.click("text=Browse…");
      await page.press("#d2DirInput", "Enter");
      await page.click("text=Windowed Mode (-w)");
      await page.click("#playBtn");
      await page.click("#websiteLink");
      await page.click("#repairBtn");
      await page.click("#openLogBtn");
      await lp.settled();
      assert.equal(await lp.text("#statusText"), "Checking realm...");
      assert.equal(await lp.text("#statusMessage"), "Ready.");
      assert.equal(await page.isChecked("#optWindowed"), true);

      assert.deepEqual(lp.pageErrors, []);
      assert.deepEqual(lp.consoleErrors, []);
      assert.deepEqual(lp.requests, []);
    });
  });
});

describe("content security policy", () => {
  test("nothing injected into the page can load anything", async () => {
    await withLauncher(browser, { host: false }, async (lp) => {
      const seen = await lp.page.evaluate(async () => {
        const directives = [];
        document.addEventListener("securitypolicyviolation", (e) => directives.push(e.effectiveDirective));
        // Loopback only: should the policy ever be missing, nothing leaves the machine.
        const holder = document.createElement("div");
        holder.innerHTML = '<img src="http://127.0.0.1:9/x.png">';
        document.body.appendChild(holder);
        const script = document.createElement("script");
        script.src = "http://127.0.0.1:9/x.js";
        document.body.appendChild(script);
        await fetch("http://127.0.0.1:9/").catch(() => {});
        // The reports arrive as tasks of their own; give a loaded machine time.
        const wanted = ["img-src", "script-src-elem", "connect-src"];
        for (let waited = 0; waited < 5000 && !wanted.every((d) => directives.includes(d)); waited += 50) {
          await new Promise((r) => setTimeout(r, 50));
        }
        return directives;
      });
      for (const directive of ["img-src", "script-src-elem", "connect-src"]) {
        assert.ok(seen.includes(directive), `${directive} not refused: ${JSON.stringify(seen)}`);
      }
      assert.deepEqual(lp.requests, []);
    });
  });
});

describe("layout in the launcher window", () => {
  test("fills 900x590 and the window's minimum size without scrolling and keeps every band in view", async () => {
    const news = Array.from({ length: 12 }, (_, i) => ({
      date: `2025-0${(i % 9) + 1}-14`,
      title: `Patch note ${i + 1}`,
      summary: "Balance changes to the Amazon's javelin skills and a fix for the stash.",
    }));
    for (const viewport of [{ width: 900, height: 590 }, { width: 884, height: 551 }, minimumSize]) {
      await withLauncher(
        browser,
        { viewport, answers: { tqGetState: { value: validState({ news }) } } },
        async (lp) => {
          const box = await lp.page.evaluate(() => {
            const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
            const root = document.scrollingElement;
            const news = document.getElementById("newsList");
            return {
              scroll: [root.scrollWidth, root.scrollHeight, root.clientWidth, root.clientHeight],
              body: rect("body"),
              header: rect("header.header"),
              main: rect("main.main"),
              footer: rect("footer.action-bar"),
              play: rect("#playBtn"),
              link: rect(".link-btn"),
              cards: [...document.querySelectorAll("section.card")].map((c) => c.getBoundingClientRect().width),
              newsScrolls: news.scrollHeight > news.clientHeight,
              lastToggle: rect(".toggle:last-child"),
              optionsBody: rect("section.card:last-child .card-body"),
            };
          });
          const label = `${viewport.width}x${viewport.height}`;
          const [sw, sh, cw, ch] = box.scroll;
          assert.ok(sw <= cw && sh <= ch, `${label}: the page scrolls (${box.scroll})`);
          assert.equal(Math.round(box.body.height), viewport.height, label);
          assert.ok(box.header.top >= 0 && box.footer.bottom <= viewport.height + 0.5, label);
          assert.ok(box.main.top >= box.header.bottom - 0.5 && box.main.bottom <= box.footer.top + 0.5, label);
          assert.ok(box.play.right <= viewport.width && box.play.width >= 170, label);
          assert.ok(box.link.right <= viewport.width, label);
          assert.ok(Math.abs(box.cards[0] / box.cards[1] - 1.25) < 0.01, `${label}: ${box.cards}`);
          assert.ok(box.newsScrolls, `${label}: long news should scroll inside its card`);
          assert.ok(box.lastToggle.bottom <= box.optionsBody.bottom, `${label}: the options do not fit`);
        },
      );
    }
  });

  test("below the window's minimum size the launch options no longer fit", async () => {
    // The minimum is the edge: a little smaller and the last option is cut off.
    const tooSmall = { width: minimumSize.width - 60, height: minimumSize.height - 40 };
    await withLauncher(browser, { viewport: tooSmall, answers: { tqGetState: { value: validState() } } }, async (lp) => {
      const [toggle, body] = await lp.page.evaluate(() => [
        document.querySelector(".toggle:last-child").getBoundingClientRect().bottom,
        document.querySelector("section.card:last-child .card-body").getBoundingClientRect().bottom,
      ]);
      assert.ok(toggle > body, `the options still fit at ${tooSmall.width}x${tooSmall.height}`);
    });
  });

  test("the page's canvas is the window's background colour", async () => {
    await withLauncher(browser, { host: false }, async (lp) => {
      const colours = await lp.page.evaluate(() => [
        getComputedStyle(document.documentElement).getPropertyValue("--bg-0").trim(),
        getComputedStyle(document.documentElement).backgroundColor,
      ]);
      const hex = "#" + windowBackground.toString(16).padStart(6, "0");
      const rgb = `rgb(${windowBackground >> 16}, ${(windowBackground >> 8) & 0xff}, ${windowBackground & 0xff})`;
      assert.deepEqual(colours, [hex, rgb]);
    });
  });

  test("screenshot of the page with a state applied", async (t) => {
    const news = [
      {
        date: "2025-03-14 \u2022 PATCH 0.3.2",
        title: "Act V rebalanced",
        summary: "Ancients scale with party size. Larzuk's sockets now follow the item level.",
      },
      {
        date: "2025-03-01",
        title: "Ladder season two",
        summary: "The new season starts on Friday at 20:00 realm time. Characters move to non-ladder.",
      },
      { date: "2025-02-20", title: "Stash tabs", summary: "Three shared stash tabs for every account." },
    ];
    const outDir = join(webDir, "out");
    mkdirSync(outDir, { recursive: true });
    // The window's outer size, and its client area on a Windows desktop.
    for (const [viewport, name] of [
      [{ width: 900, height: 590 }, "page.png"],
      [{ width: 884, height: 551 }, "page-884x551.png"],
    ]) {
      const answers = { tqGetState: { value: validState({ news, version: "0.3.2" }) } };
      await withLauncher(browser, { viewport, answers }, async (lp) => {
        await lp.pushProgress(downloadingEvent);
        await lp.page.waitForTimeout(300); // let the bar's width animation finish
        const file = join(outDir, name);
        await lp.page.screenshot({ path: file });
        t.diagnostic(`screenshot: ${file}`);
        assert.deepEqual(lp.pageErrors, []);
      });
    }
  });
});
