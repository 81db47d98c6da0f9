// An SMPP client of the npm package "smpp" whose session the server may
// end: connects to 127.0.0.1 on the port of argv[2], binds as transceiver
// with system_id argv[3] and password argv[4], sends the submit_sm
// parameters of the JSON array argv[5] one after the other and prints
// "answer <command> <status>" per answer. When every message is answered
// it unbinds and prints "unbound"; when the server closes the connection
// first it prints "closed". Then "done".
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const messages = JSON.parse(process.argv[5]);
const session = smpp.connect({ host: '127.0.0.1', port: port });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 30000).unref();
let ended = false;

function end(how) {
    if (ended)
        return;
    ended = true;
    console.log(how);
    console.log('done');
    session.destroy();
}

session.on('error', () => end('closed'));
session.on('close', () => end('closed'));

function next(i) {
    if (i === messages.length) {
        session.unbind(() => end('unbound'));
        return;
    }
    session.submit_sm(messages[i], (pdu) => {
        console.log('answer ' + pdu.command + ' ' + pdu.command_status);
        next(i + 1);
    });
}

session.on('connect', () => {
    session.bind_transceiver({ system_id: process.argv[3], password: process.argv[4] }, (pdu) => {
        console.log('answer ' + pdu.command + ' ' + pdu.command_status);
        if (pdu.command_status !== 0)
            process.exit(1);
        next(0);
    });
});
