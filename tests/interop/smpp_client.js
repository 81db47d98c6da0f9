// An SMPP client of the npm package "smpp": connects to 127.0.0.1 on the
// port of argv[2], sends the requests of the JSON array argv[3] one after
// the other ({"cmd": name, "params": {...}}), and prints one line per
// answer: "answer <command> <status> <sc_interface_version or ->". Two more
// kinds of step: {"wait": path} waits until that file exists (the test
// lets the client go on), {"closed": true} waits for the server to close
// the connection and prints "closed".
'use strict';
const fs = require('fs');
const smpp = require('smpp');

const port = Number(process.argv[2]);
const steps = JSON.parse(process.argv[3]);
const session = smpp.connect({ host: '127.0.0.1', port: port });
let closedWanted = false;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 20000).unref();
session.on('error', (e) => {
    if (closedWanted)
        return;
    console.log('error ' + e.message);
    process.exit(1);
});
session.on('close', () => {
    if (!closedWanted)
        return;
    console.log('closed');
    process.exit(0);
});

function next(i) {
    if (i === steps.length) {
        console.log('done');
        session.destroy();
        return;
    }
    const step = steps[i];
    if (step.closed) {
        closedWanted = true;
        return;
    }
    if (step.wait) {
        const poll = setInterval(() => {
            if (fs.existsSync(step.wait)) {
                clearInterval(poll);
                next(i + 1);
            }
        }, 20);
        return;
    }
    session[step.cmd](step.params || {}, (pdu) => {
        const sc = pdu.sc_interface_version === undefined ? '-' : String(pdu.sc_interface_version);
        console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' ' + sc);
        next(i + 1);
    });
}
session.on('connect', () => next(0));
