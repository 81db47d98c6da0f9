// A message centre of the npm package "smpp": listens on a loopback port
// it prints as "port <n>", answers the binds with the statuses of argv[2]
// in turn (a comma-separated list, the last one repeated; default 0; a
// negative status leaves that bind unanswered, the session open), and
// prints each request it gets with its fields:
// "got <command> <field>=<value> ...", and "closed" when a session ends.
// It serves every session that connects until it is stopped.
'use strict';
const smpp = require('smpp');

const bindStatuses = String(process.argv[2] || '0').split(',').map(Number);
let binds = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 30000).unref();

function show(pdu, fields) {
    console.log(['got', pdu.command].concat(fields.map((f) => f + '=' + pdu[f])).join(' '));
}

const server = smpp.createServer((session) => {
    const bindFields = ['system_id', 'password', 'system_type', 'interface_version', 'addr_ton', 'addr_npi',
        'address_range'];
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            show(pdu, bindFields);
            const status = bindStatuses[Math.min(binds++, bindStatuses.length - 1)];
            if (status < 0)
                return;
            session.send(pdu.response({ command_status: status, system_id: 'npmsmsc' }));
        });
    }
    session.on('enquire_link', (pdu) => {
        show(pdu, []);
        session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
        show(pdu, []);
        session.send(pdu.response(), () => session.close());
    });
    session.on('error', () => {});
    session.on('close', () => console.log('closed'));
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
