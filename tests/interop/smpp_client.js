// An SMPP client of the npm package "smpp": connects to 127.0.0.1 on the
// port of argv[2], sends the requests of the JSON array argv[3] one after
// the other ({"cmd": name, "params": {...}}), and prints one line per
// answer: "answer <command> <status> <sc_interface_version or ->".
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const steps = JSON.parse(process.argv[3]);
const session = smpp.connect({ host: '127.0.0.1', port: port });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 10000).unref();
session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function next(i) {
    if (i === steps.length) {
        console.log('done');
        session.destroy();
        return;
    }
    const step = steps[i];
    session[step.cmd](step.params || {}, (pdu) => {
        const sc = pdu.sc_interface_version === undefined ? '-' : String(pdu.sc_interface_version);
        console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' ' + sc);
        next(i + 1);
    });
}
session.on('connect', () => next(0));
