// A message centre of the npm package "smpp" that answers only part of
// what it is sent: it listens on a loopback port it prints as
// "port <n>", accepts every bind ("bound <command>"), and answers the
// first `answer` submit_sm (argv[2], a number) with the message id
// C<n>; every submit_sm prints "got submit_sm dest=<addr> answered" or
// "got submit_sm dest=<addr> held" (held ones are never answered).
// Right after answering the last of them it sends one deliver_sm (a
// mobile-originated message) on the same session and prints
// "mo answered <status>" when the server answers it: a server reads a
// session in order, so by then it has handled every answer before it.
// "closed" when a session ends.
'use strict';
const smpp = require('smpp');

const answer = Number(process.argv[2]);
let answered = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

const server = smpp.createServer((session) => {
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            console.log('bound ' + cmd);
            session.send(pdu.response({ system_id: 'npmsmsc' }));
        });
    }
    session.on('submit_sm', (pdu) => {
        if (answered >= answer) {
            console.log('got submit_sm dest=' + pdu.destination_addr + ' held');
            return;
        }
        answered++;
        console.log('got submit_sm dest=' + pdu.destination_addr + ' answered');
        session.send(pdu.response({ message_id: 'C' + answered }));
        if (answered === answer) {
            session.deliver_sm({ source_addr: '4670000999', destination_addr: '4612345', short_message: 'mo' },
                (resp) => console.log('mo answered ' + resp.command_status));
        }
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response(), () => session.close()));
    session.on('error', () => {});
    session.on('close', () => console.log('closed'));
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
