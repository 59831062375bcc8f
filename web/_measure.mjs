import { launchBrowser, openLauncher, validState } from "./lib/launcher.mjs";
const browser = await launchBrowser();
for (const vp of [{width:800,height:560},{width:900,height:590}]) {
  const lp = await openLauncher(browser, { viewport: vp, answers: { tqGetState: { value: validState() } } });
  await lp.page.click("#playBtn");
  await lp.resolve("tqPlay", { ok: false, error: "d2.exe not found and update failed: not enough free space in /home/player/.wine/drive_c/Program Files (x86)/Diablo II/TarnquillD2: needs 237 MB, 63 MB free", hint: "The disk is full. Free some space on the game folder's drive, then try again." });
  await lp.pushProgress({stage:"downloading", percent: 10, message:"", bytesDone: 1000, bytesToFetch: 100000});
  const r = await lp.page.evaluate(() => {
    const out = {};
    for (const sel of [".header", ".main", ".action-bar", "#statusMessage", "#progressDetail", "#errorHelp", "#errorDetailsBtn", ".disclaimer", "#playBtn", ".card:nth-child(2) .card-body", "#newsTitle"]) {
      const e = document.querySelector(sel); const b = e.getBoundingClientRect();
      out[sel] = [Math.round(b.top), Math.round(b.bottom), Math.round(b.width), e.scrollWidth, e.clientWidth, e.scrollHeight, e.clientHeight, getComputedStyle(e).display];
    }
    return out;
  });
  console.log(vp, r);
  await lp.page.screenshot({ path: `/tmp/i39x/shot-${vp.width}.png` });
  await lp.close();
}
await browser.close();
