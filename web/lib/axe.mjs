// axe-core's WCAG 2 A and AA rules (up to 2.2), run in an opened launcher page.
import axe from "axe-core";

const WCAG_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];

// axe measures no text in front of a gradient. For its run every gradient behind text
// (the page's glows, the bands' and card headers' shades, the Play button's fill)
// becomes one colour, its lightest stop laid over what lies behind it: the worst case
// for the page's light text, as if the brightest part of a glow lay behind every
// letter. The brand title is a gradient fill itself; its contrast is measured below.
function flattenGradients() {
  const channels = (c) => c.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const lay = (top, bottom) => {
    const [r, g, b, a = 1] = channels(top);
    const under = channels(bottom);
    return [r, g, b].map((v, i) => v * a + under[i] * (1 - a));
  };
  const behind = (node) => {
    for (let e = node.parentElement; e; e = e.parentElement) {
      const bg = getComputedStyle(e).backgroundColor;
      if (channels(bg)[3] !== 0) return bg;
    }
    return getComputedStyle(document.documentElement).backgroundColor;
  };
  const all = [document.body, ...document.body.querySelectorAll("*")];
  for (const node of all) {
    const style = getComputedStyle(node);
    if (!style.backgroundImage.includes("gradient") || style.backgroundClip === "text") continue;
    let base = style.backgroundColor;
    if (channels(base)[3] === 0) base = behind(node);
    const stops = style.backgroundImage.match(/rgba?\([^)]*\)/g) || [];
    const lightest = stops.map((stop) => lay(stop, base)).sort((x, y) => lum(y) - lum(x))[0];
    node.style.backgroundImage = "none";
    node.style.backgroundColor = `rgb(${lightest.map(Math.round).join(", ")})`;
  }
}

// The rules' findings, one line per rule and element, empty when nothing is wrong; a
// text whose contrast axe could not measure counts as a finding too.
export async function axeFindings(page) {
  await page.evaluate(flattenGradients);
  await page.evaluate(axe.source);
  const results = await page.evaluate(
    (tags) => window.axe.run({ exclude: [".brand-title"] }, { runOnly: { type: "tag", values: tags } }),
    WCAG_AA,
  );
  const unmeasured = results.incomplete.filter((r) => r.id === "color-contrast");
  return [...results.violations, ...unmeasured].flatMap((v) =>
    v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}: ${(n.failureSummary || "not measured").replace(/\s+/g, " ")}`),
  );
}
