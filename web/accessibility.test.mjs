// What the page offers to players who use a screen reader, the keyboard or need
// contrast: axe-core's WCAG 2 A and AA rules (up to 2.2) in the page's idle, updating
// and error states, the progress bar and status region, the folder field's
// description, and the contrast of what axe does not measure (the placeholder,
// borders, the focus ring, the brand title's gradient).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFindings } from "./lib/axe.mjs";
import { downloadingEvent, launchBrowser, validState, websiteDomain, withLauncher } from "./lib/launcher.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const news = [
  { date: "2025-03-14 \u2022 PATCH 0.3.2", title: "Act V rebalanced", summary: "Ancients scale with party size." },
  { date: "2025-03-01", title: "Ladder season two", summary: "The new season starts on Friday." },
];
const downloading = downloadingEvent;

describe("axe-core, WCAG 2 A and AA", () => {
  const states = [
    { name: "idle", act: async () => {} },
    {
      name: "updating",
      act: async (lp) => {
        await lp.page.click("text=Check Updates");
        await lp.pushProgress({ ...downloading, bytesDone: 82_000_000, bytesToFetch: 241_000_000 });
        assert.equal((await lp.view()).playDisabled, true);
        assert.equal(await lp.text("#progressDetail"), "82 MB of 241 MB", "the transfer line is checked too");
      },
    },
    {
      name: "error",
      act: async (lp) => {
        const bad = validState({
          validation: { valid: false, dir: "/games/d2", missing: ["d2exp.mpq"] },
          status: { online: false, host: "realm.test-quill.invalid", port: 6112, latencyMs: 0, error: "refused" },
        });
        await lp.answer("tqGetState", { value: bad });
        await lp.page.click("text=Check Updates");
        await lp.resolve("tqCheckAndUpdate", { ok: false, error: "manifest HTTP 404 from https://www.test-quill.invalid/m.json" });
        const view = await lp.view();
        assert.match(view.message, /^Update check skipped: /);
        assert.equal(view.validationClass, "validation-msg bad");
      },
    },
  ];
  for (const state of states) {
    test(`finds nothing in the ${state.name} state`, async () => {
      await withLauncher(browser, { answers: { tqGetState: { value: validState({ news }) } } }, async (lp) => {
        await state.act(lp);
        await lp.page.waitForTimeout(200); // the bar's width animation
        assert.deepEqual(await axeFindings(lp.page), []);
      });
    });
  }
});

describe("screen readers", () => {
  // What the browser's accessibility tree, which screen readers read, holds for the one
  // node of `role`: its name, description, value and state.
  async function axNode(lp, role) {
    const client = await lp.context.newCDPSession(lp.page);
    const { nodes } = await client.send("Accessibility.getFullAXTree");
    await client.detach();
    const found = nodes.filter((n) => n.role?.value === role && !n.ignored);
    assert.equal(found.length, 1, `nodes of role ${role}`);
    const props = Object.fromEntries((found[0].properties || []).map((p) => [p.name, p.value.value]));
    const node = found[0];
    return { name: node.name?.value, description: node.description?.value, value: node.value?.value, ...props };
  }
  const announced = (lp) => lp.text("#statusAnnouncer");

  test("the bar is a progress bar that carries its value", async () => {
    await withLauncher(browser, {}, async (lp) => {
      const bar = await axNode(lp, "progressbar");
      assert.deepEqual([bar.name, bar.valuemin, bar.valuemax], ["Progress", 0, 100]);
      for (const [percent, now] of [[40, 40], [150, 100], [-7, 0], [100, 100]]) {
        await lp.pushProgress({ ...downloading, percent });
        assert.equal((await axNode(lp, "progressbar")).value, now, `percent ${percent}`);
      }
    });
  });

  test("the status region tells the start, each new stage and the result, not every file", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState() } } }, async (lp) => {
      assert.equal((await axNode(lp, "status")).live, "polite");
      await lp.page.click("text=Check Updates");
      const heard = [await announced(lp)];
      const events = [
        { stage: "checking", percent: 10, message: "Checking a.mpq" },
        { stage: "checking", percent: 20, message: "Checking b.mpq" },
        { stage: "downloading", percent: 30, message: "Downloading b.mpq (0%)" },
        { stage: "downloading", percent: 55, message: "Downloading b.mpq (50%)" },
        { stage: "downloading", percent: 80, message: "Downloading c.mpq (0%)" },
        { stage: "ready", percent: 100, message: "Ready" },
      ];
      for (const ev of events) {
        await lp.pushProgress({ ...downloading, ...ev });
        const now = await announced(lp);
        if (now !== heard.at(-1)) heard.push(now);
      }
      await lp.resolve("tqCheckAndUpdate", { ok: true, message: "Updated 2 file(s) to v0.4.0." });
      heard.push(await announced(lp));
      assert.deepEqual(heard, [
        `Checking ${websiteDomain} for updates...`,
        "Checking a.mpq",
        "Downloading b.mpq (0%)",
        "Ready",
        "Updated 2 file(s) to v0.4.0.",
      ]);
      // The next action starts its stages afresh.
      await lp.page.click("#playBtn");
      await lp.pushProgress({ ...downloading, stage: "checking", message: "Checking a.mpq again" });
      assert.equal(await announced(lp), "Checking a.mpq again");
    });
  });

  test("the folder message describes the field, which says when it is invalid", async () => {
    await withLauncher(browser, { answers: { tqGetState: { value: validState() } } }, async (lp) => {
      const FOLDER_OK = "Verified retail 1.14d MPQs found. TQ installs cleanly into TarnquillD2\\.";
      let field = await axNode(lp, "textbox");
      assert.deepEqual([field.description, field.invalid], [FOLDER_OK, "false"]);
      const notThere = validState({ validation: { valid: false, dir: "/gmaes", missing: ["d2data.mpq"], notFound: true } });
      await lp.page.press("#d2DirInput", "Enter");
      await lp.resolve("tqSaveConfig", notThere);
      field = await axNode(lp, "textbox");
      const NOT_FOUND = "Missing retail MPQs: d2data.mpq Folder not found. Check the path or use Browse.";
      assert.deepEqual([field.description, field.invalid], [NOT_FOUND, "true"]);
      assert.equal(await announced(lp), NOT_FOUND, "a changed verdict is told");
    });
  });
});

// WCAG's relative luminance contrast of two "rgb(...)" / "rgba(...)" colours, the
// first drawn over the second, which is opaque.
function parse(colour) {
  const parts = colour.match(/[\d.]+/g).map(Number);
  return { rgb: parts.slice(0, 3), alpha: parts.length > 3 ? parts[3] : 1 };
}
function over(top, bottom) {
  const t = parse(top);
  const b = parse(bottom);
  return `rgb(${t.rgb.map((c, i) => c * t.alpha + b.rgb[i] * (1 - t.alpha)).join(", ")})`;
}
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, bl] = parse(colour).rgb.map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("contrast that axe does not measure", () => {
  test("the placeholder at least 4.5:1, borders and the focus ring at least 3:1", async () => {
    await withLauncher(browser, {}, async (lp) => {
      await lp.page.focus("#playBtn");
      await lp.page.keyboard.press("Shift+Tab");
      await lp.page.keyboard.press("Tab"); // focused by keyboard: the ring shows
      const seen = await lp.page.evaluate(() => {
        const style = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
        const canvas = getComputedStyle(document.documentElement).backgroundColor;
        return {
          canvas,
          panel: style("section.card:last-child").backgroundColor,
          footer: style("footer.action-bar").backgroundColor,
          header: style("header.header").backgroundColor,
          input: style("#d2DirInput").backgroundColor,
          toggleFill: style(".toggle").backgroundColor,
          placeholder: style("#d2DirInput", "::placeholder").color,
          inputBorder: style("#d2DirInput").borderTopColor,
          toggleBorder: style(".toggle").borderTopColor,
          pillBorder: style("#statusPill").borderTopColor,
          smallButtonBorder: style("#saveBtn").borderTopColor,
          smallButtonFill: style("#saveBtn").backgroundColor,
          trackBorder: style(".progress-track").borderTopColor,
          ring: style("#playBtn").outlineColor,
          ringStyle: style("#playBtn").outlineStyle,
          titleFill: style(".brand-title").backgroundImage.match(/rgba?\([^)]*\)/g),
        };
      });
      assert.equal(seen.ringStyle, "solid", "no focus ring on Play");
      const panel = over(seen.panel, seen.canvas);
      const footer = over(seen.footer, seen.canvas);
      const header = over(seen.header, seen.canvas);
      const checks = [
        ["placeholder on the field", seen.placeholder, seen.input, 4.5],
        ["field border on the field", seen.inputBorder, seen.input, 3],
        ["field border on the panel", seen.inputBorder, panel, 3],
        ["option border on the option", seen.toggleBorder, over(seen.toggleFill, panel), 3],
        ["option border on the panel", seen.toggleBorder, panel, 3],
        ["small button border on the button", seen.smallButtonBorder, seen.smallButtonFill, 3],
        ["small button border on the panel", seen.smallButtonBorder, panel, 3],
        ["status button border on the header", seen.pillBorder, header, 3],
        ["progress track border on the footer", seen.trackBorder, footer, 3],
        ["focus ring on the footer", seen.ring, footer, 3],
        // Large text (22 px bold): 3:1 for each colour of its fill. The top glow has all
        // but faded where the title stands, at the left.
        ...seen.titleFill.map((stop) => [`brand title ${stop} on the header`, stop, header, 3]),
      ];
      for (const [what, fg, bg, least] of checks) {
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= least, `${what}: ${ratio.toFixed(2)}:1 (${fg} on ${bg}), wanted ${least}:1`);
      }
    });
  });
});
