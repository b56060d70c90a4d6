// A browser on the operator pages of the web HMI server: headless Chromium (Debian's) driven by
// puppeteer-core. Logs in with the given user (the browser answers the HTTP login), then takes
// one command per line on standard input and prints one JSON object per line:
//
//   node web_hmi_peer.js URL USER PASSWORD
//     wait ADDRESS VALUE   until every element showing ADDRESS shows VALUE (or 30 s): {"shown"}
//     write ADDRESS VALUE  through the page's write form: {"result"} (its answer text)
//     shot PATH            a screenshot of the page: {"shot"}
//     state                the page's connection state line: {"state"}
"use strict";

const puppeteer = require("puppeteer-core");
const readline = require("readline");

const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const [url, user, password] = process.argv.slice(2);

async function main() {
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--hide-scrollbars"],
    });
    try {
        const page = await browser.newPage();
        await page.setViewport({ width: 640, height: 420 });
        await page.authenticate({ username: user, password });
        await page.goto(url, { waitUntil: "domcontentloaded", timeout: 60000 });
        await page.waitForFunction(() => document.getElementById("state").textContent !== "connecting",
                                   { timeout: 60000 });
        out({ state: await page.$eval("#state", (e) => e.textContent) });
        const lines = readline.createInterface({ input: process.stdin });
        for await (const line of lines) {
            const [cmd, a, b] = line.trim().split(/\s+/);
            try {
                if (cmd === "wait") {
                    await page.waitForFunction((address, value) => {
                        const cells = document.querySelectorAll(`[data-address="${address}"]`);
                        return cells.length > 0 && Array.from(cells).every((c) => c.textContent === value);
                    }, { timeout: 30000, polling: 50 }, a, b);
                    out({ shown: b });
                } else if (cmd === "write") {
                    await page.$eval("#write-result", (e) => { e.textContent = ""; });
                    await page.select("#write-address", a);
                    await page.$eval("#write-value", (e, v) => { e.value = v; }, b);
                    await page.click("#write");
                    await page.waitForFunction(() => document.getElementById("write-result").textContent !== "",
                                               { timeout: 30000 });
                    out({ result: await page.$eval("#write-result", (e) => e.textContent) });
                } else if (cmd === "shot") {
                    await page.screenshot({ path: a });
                    out({ shot: a });
                } else if (cmd === "state") {
                    out({ state: await page.$eval("#state", (e) => e.textContent) });
                } else {
                    out({ error: `unknown command ${cmd}` });
                }
            } catch (e) {
                out({ error: String(e && e.message || e) });
            }
        }
    } finally {
        await browser.close();
    }
}

main().catch((e) => {
    out({ error: String(e && e.message || e) });
    process.exit(1);
});
