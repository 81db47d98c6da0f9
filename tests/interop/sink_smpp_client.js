// An SMPP client of the npm package "smpp" for a test message centre:
// connects to 127.0.0.1 on the port of argv[2] and sends the requests of
// the JSON array argv[3] one after the other ({"cmd": name, "params":
// {...}}), printing "answer <command> <status> <message_id or ->" per
// answer. A step {"data_sm": n} waits until n data_sm have come; a step
// {"closed": true} waits for the centre to close the connection. Each
// data_sm is answered and printed as "data_sm seq=<n> service_type=<s>
// source=<addr> dest=<addr> esm_class=<n> payload=<text> t1400=<text>
// t1403=<text>" (a TLV that is missing shows as "-").
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const steps = JSON.parse(process.argv[3]);
const session = smpp.connect({ host: '127.0.0.1', port: port });
let closedWanted = false;
let dataSms = 0;
let waiting = null;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 30000).unref();

// Octets as they came, never turned into text by the package.
const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function(func) {
    if (func !== 'decode')
        filter.call(this, func);
};

session.on('error', (e) => {
    if (closedWanted)
        return;
    console.log('error ' + e.message);
    process.exit(1);
});
session.on('close', () => {
    console.log('closed');
    process.exit(closedWanted ? 0 : 1);
});

function text(value) {
    return value === undefined ? '-' : Buffer.from(value).toString('latin1');
}

session.on('data_sm', (pdu) => {
    console.log(['data_sm', 'seq=' + pdu.sequence_number, 'service_type=' + (pdu.service_type || '-'),
        'source=' + pdu.source_addr, 'dest=' + pdu.destination_addr, 'esm_class=' + pdu.esm_class,
        'payload=' + text(pdu.message_payload), 't1400=' + text(pdu[0x1400]),
        't1403=' + text(pdu[0x1403])].join(' '));
    session.send(pdu.response());
    dataSms++;
    if (waiting !== null)
        waiting();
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
    if (step.data_sm !== undefined) {
        waiting = () => {
            if (dataSms < step.data_sm)
                return;
            waiting = null;
            next(i + 1);
        };
        waiting();
        return;
    }
    if (step.cmd === 'unbind')
        closedWanted = true;
    session[step.cmd](step.params || {}, (pdu) => {
        const id = pdu.message_id === undefined || pdu.message_id === '' ? '-' : text(pdu.message_id);
        console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' ' + id);
        next(i + 1);
    });
}
session.on('connect', () => next(0));
