// The EtherNet/IP scanner side of the system tests, on the npm package st-ethernet-ip: its
// browser, its explicit messages and its I/O scanner. Prints one JSON object per line.
//
//   node eip_peer.js browse SECONDS
//   node eip_peer.js explicit HOST CONNECTED OPS     OPS: [["get",cls,inst,attr] | ["set",cls,inst,attr,hex]]
//   node eip_peer.js io HOST RPI IN_BYTES OUT_BYTES SECONDS OUT_HEX
//       one line per datagram the controller produces; a line of hex on standard input
//       becomes the output data sent from then on
"use strict";

const { Browser, Controller, IO, EthernetIP } = require("st-ethernet-ip");
const readline = require("readline");

const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const [cmd, ...args] = process.argv.slice(2);

async function browse(seconds) {
    const browser = new Browser(51687, "0.0.0.0", true, 500);
    browser.on("New Device", (d) => out({
        address: d.socketAddress.sin_addr, port: d.socketAddress.sin_port, vendor: d.vendorID,
        device_type: d.deviceType, product_code: d.productCode, revision: d.revision, status: d.status,
        serial: d.serialNumber, name: d.productName, state: d.state,
    }));
    setTimeout(() => process.exit(0), seconds * 1000);
}

async function explicit(host, connected, ops) {
    const plc = new Controller(connected);
    plc.timeout_sp = 3000;
    await plc.connect(host, 0, false);
    out({ session: plc.state.session.id, connection: plc.state.connection.id });
    const base = Object.getPrototypeOf(Controller.prototype);
    for (const op of ops) {
        try {
            if (op[0] === "get") {
                let data;
                if (connected) {
                    data = await plc.getAttributeSingle(op[1], op[2], op[3]);
                } else {
                    // Straight through SendRRData, without the Unconnected Send wrapper.
                    const { LOGICAL } = EthernetIP.CIP.EPATH.segments;
                    const path = Buffer.concat([LOGICAL.build(LOGICAL.types.ClassID, op[1]),
                        LOGICAL.build(LOGICAL.types.InstanceID, op[2]),
                        LOGICAL.build(LOGICAL.types.AttributeID, op[3])]);
                    const mr = EthernetIP.CIP.MessageRouter.build(0x0e, path, Buffer.alloc(0));
                    const reply = new Promise((resolve, reject) => {
                        plc.once("Get Attribute Single", (err, d) => (err ? reject(err) : resolve(d)));
                        setTimeout(() => reject(new Error("timeout")), 3000);
                    });
                    base.write_cip.call(plc, mr, false);
                    data = await reply;
                }
                out({ data: Buffer.from(data).toString("hex") });
            } else {
                const data = await plc.setAttributeSingle(op[1], op[2], op[3], Buffer.from(op[4], "hex"));
                out({ set: Buffer.from(data || []).toString("hex") });
            }
        } catch (e) {
            out({ error: String(e && (e.generalStatusCode !== undefined ? e.generalStatusCode : e.message || e)) });
        }
    }
    if (connected)
        await plc.disconnect().catch((e) => out({ error: String(e) }));
    else
        plc.destroy();
    process.exit(0);
}

function io(host, rpi, inBytes, outBytes, seconds, outHex) {
    const scanner = new IO.Scanner();
    const config = {
        configInstance: { assembly: 1, size: 0 },
        outputInstance: { assembly: 100, size: outBytes },
        inputInstance: { assembly: 101, size: inBytes },
    };
    const conn = scanner.addConnection(config, rpi, host);
    conn.outputData = Buffer.from(outHex, "hex");
    const start = Date.now();
    scanner.socket.on("message", (d, from) => {
        if (d.length < 22 || d.readUInt16LE(2) !== 0x8002)
            return;
        out({ t: Date.now() - start, from: from.address, id: d.readUInt32LE(6), seq: d.readUInt32LE(10),
              count: d.readUInt16LE(18),
              data: d.slice(20).toString("hex") });
    });
    conn.on("connected", () => out({ event: "connected", t: Date.now() - start }));
    conn.on("disconnected", () => out({ event: "disconnected", t: Date.now() - start }));
    readline.createInterface({ input: process.stdin }).on("line", (line) => {
        conn.outputData = Buffer.from(line.trim(), "hex");
    });
    setTimeout(() => process.exit(0), seconds * 1000);
}

(async () => {
    if (cmd === "browse")
        await browse(Number(args[0]));
    else if (cmd === "explicit")
        await explicit(args[0], args[1] === "1", JSON.parse(args[2]));
    else if (cmd === "io")
        io(args[0], Number(args[1]), Number(args[2]), Number(args[3]), Number(args[4]), args[5]);
    else {
        process.stderr.write("usage: eip_peer.js browse|explicit|io ...\n");
        process.exit(2);
    }
})().catch((e) => {
    out({ error: String(e && e.message ? e.message : e) });
    process.exit(1);
});
