// Load for zeksink: SMPP clients of the npm package "smpp" (installed
// under tests/interop) bind to 127.0.0.1 on the port of argv[2], argv[3]
// sessions each send argv[4] submit_sm with registered_delivery 1, at most
// argv[5] unanswered at a time, and take the receipts (data_sm) the sink
// sends back. Prints one line when every answer and receipt has come:
// "done submits=<n> receipts=<n> secs=<s>".
'use strict';
const path = require('path');
const smpp = require(path.join(__dirname, '../../tests/interop/node_modules/smpp'));

const port = Number(process.argv[2]);
const sessions = Number(process.argv[3] || 1);
const perSession = Number(process.argv[4] || 10000);
const window = Number(process.argv[5] || 100);
const total = sessions * perSession;
let answered = 0;
let receipts = 0;
let started = 0;
let left = sessions;
setTimeout(() => { console.log('timeout answered=' + answered + ' receipts=' + receipts); process.exit(2); },
    600000).unref();

function finished() {
    if (answered < total || receipts < total)
        return;
    const secs = (Date.now() - started) / 1000;
    console.log('done submits=' + answered + ' receipts=' + receipts + ' secs=' + secs.toFixed(3));
    process.exit(0);
}

function run(session) {
    let sent = 0;
    let open = 0;
    function fill() {
        while (open < window && sent < perSession) {
            sent++;
            open++;
            session.submit_sm({ source_addr: '4612345', destination_addr: '4670' + sent,
                short_message: 'load', registered_delivery: 1 }, (pdu) => {
                if (pdu.command_status !== 0) {
                    console.log('error status ' + pdu.command_status);
                    process.exit(1);
                }
                open--;
                answered++;
                fill();
                finished();
            });
        }
    }
    fill();
}

for (let i = 0; i < sessions; i++) {
    const session = smpp.connect({ host: '127.0.0.1', port: port });
    session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
    session.on('data_sm', (pdu) => {
        session.send(pdu.response());
        receipts++;
        finished();
    });
    session.on('connect', () => {
        session.bind_transceiver({ system_id: 'load', password: 'load' }, () => {
            if (--left === 0)
                started = Date.now();
            run(session);
        });
    });
}
