/* The key numbers of message attributes: one row per named key, its
 * number, its keyword and its dictionary flags. The same numbers are the
 * wire keys of XLP frames, the keys of queue entries and stored records,
 * the columns of the log tables and the keys of routing conditions, so
 * every module names a key through this table and never by a number of its
 * own.
 *
 * Conventions of this module:
 * - One row per key: X(number, KEYWORD, flags). flags are XLP_KWH_SYSTEM
 *   (a system keyword) and XLP_KWH_DBCOLUMN (a database column), from
 *   xlp.h, or 0.
 * - Each row gives the int constant XLP_KEY_<KEYWORD>, the key's number,
 *   and QE_KEY_<KEYWORD>, the same number under the name the queue entry
 *   and its users read it by; the keyword dictionary (xlp_init_options) is
 *   built from the same rows.
 * - A key without a row is still a valid key: it has no keyword and prints
 *   by number.
 * - Numbers are part of the wire and file formats: a row is never
 *   renumbered or removed.
 */
#ifndef ZEK_MODEL_XLPKEYS_H
#define ZEK_MODEL_XLPKEYS_H

#define XLP_KEYS(X) \
    X(1, ID, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(2, SOURCEADDR, XLP_KWH_DBCOLUMN) \
    X(3, SOURCEADDRTON, XLP_KWH_DBCOLUMN) \
    X(4, SOURCEADDRNPI, XLP_KWH_DBCOLUMN) \
    X(5, SOURCESUBADDRESS, 0) \
    X(6, SOURCEPORT, 0) \
    X(8, DESTADDR, 0) \
    X(9, DESTADDRTON, 0) \
    X(10, DESTADDRNPI, 0) \
    X(11, DESTSUBADDRESS, 0) \
    X(12, DESTPORT, 0) \
    X(14, UDH, 0) \
    X(15, UDHLEN, 0) \
    X(16, MESSAGE, 0) \
    X(17, MESSAGELEN, 0) \
    X(18, VP, XLP_KWH_DBCOLUMN) \
    X(19, DLR, XLP_KWH_DBCOLUMN) \
    X(20, DELTIME, 0) \
    X(21, SCTS, 0) \
    X(22, USERNAME, XLP_KWH_SYSTEM) \
    X(23, PASSWORD, XLP_KWH_SYSTEM) \
    X(24, NEWPASSWORD, 0) \
    X(25, MSGTYPE, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(26, MSGSUBTYPE, 0) \
    X(27, MSGCLASS, 0) \
    X(28, CHARCODE, XLP_KWH_DBCOLUMN) \
    X(29, AUTHCODE, 0) \
    X(31, REPLYPATH, 0) \
    X(32, PRIORITY, 0) \
    X(33, TARIFFCLASS, 0) \
    X(34, REMOTEIP, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(35, SYSTEMTYPE, 0) \
    X(36, SMSCOP, 0) \
    X(38, ROUTE, XLP_KWH_SYSTEM) \
    X(39, ROUTEDLR, XLP_KWH_SYSTEM) \
    X(40, RETCODE, XLP_KWH_SYSTEM) \
    X(41, SERVICETYPE, 0) \
    X(42, MESSAGEMODE, 0) \
    X(43, PROTOCOLID, 0) \
    X(44, REPLACEIFPRESENT, 0) \
    X(46, USERRESPONSECODE, 0) \
    X(52, MESSAGESTATE, 0) \
    X(54, LONGMESSAGE, 0) \
    X(55, LONGMODE, 0) \
    X(57, CANCELMODE, 0) \
    X(58, INTERFACEVERSION, 0) \
    X(59, CONNECTOR, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(60, OUTCONNECTOR, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(61, STATUS, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(62, SOURCENETWORKTYPE, 0) \
    X(64, SMSCID, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(65, OPSENTEXPIRES, 0) \
    X(66, DLREXPIRES, 0) \
    X(68, TCPSOURCEPORT, 0) \
    X(69, MAPPING, 0) \
    X(70, DLRADDRESS, 0) \
    X(71, DLRPID, 0) \
    X(72, DOMAIN, 0) \
    X(73, CONCATSMSREF, 0) \
    X(74, CONCATSMSSEQ, 0) \
    X(75, CONCATSMSMAX, 0) \
    X(76, REQUIREPREFIX, 0) \
    X(77, AUTHTON, 0) \
    X(78, AUTHNPI, 0) \
    X(79, BILLINGID, 0) \
    X(80, SINGLESHOT, 0) \
    X(81, DLRID, 0) \
    X(82, CONNECTORNAME, 0) \
    X(83, STATE, XLP_KWH_SYSTEM) \
    X(84, PROTOCOL, XLP_KWH_SYSTEM) \
    X(85, INSTANCES, XLP_KWH_SYSTEM) \
    X(86, QUEUESIZE, XLP_KWH_SYSTEM) \
    X(87, TYPE, XLP_KWH_SYSTEM) \
    X(88, QSTATS1, XLP_KWH_SYSTEM) \
    X(89, QSTATS5, XLP_KWH_SYSTEM) \
    X(90, QSTATS15, XLP_KWH_SYSTEM) \
    X(91, INSTANCE, XLP_KWH_SYSTEM) \
    X(93, STARTSECS, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(94, STARTMSECS, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(95, ENDSECS, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(96, ENDMSECS, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(97, NOTE, 0) \
    X(98, CLIENTCONFIG, XLP_KWH_SYSTEM) \
    X(99, COMPANY, XLP_KWH_SYSTEM) \
    X(100, NAME, XLP_KWH_SYSTEM) \
    X(101, PBNAME, XLP_KWH_SYSTEM) \
    X(102, PBTYPE, XLP_KWH_SYSTEM) \
    X(103, REASON, 0) \
    X(104, PBID, XLP_KWH_SYSTEM) \
    X(105, ISADMIN, XLP_KWH_SYSTEM) \
    X(106, UDHI, 0) \
    X(107, REPLACEPID, 0) \
    X(108, LRADDR, 0) \
    X(109, LRPID, 0) \
    X(110, HPLMNADDR, 0) \
    X(111, SUBJECT, 0) \
    X(113, DCS, 0) \
    X(115, HEADER, XLP_KWH_SYSTEM) \
    X(116, KEYWORD, 0) \
    X(117, REMOVEPREFIX, 0) \
    X(118, QPRIORITY, XLP_KWH_SYSTEM | XLP_KWH_DBCOLUMN) \
    X(119, XUSERNAME, XLP_KWH_SYSTEM) \
    X(120, MAXINSTANCES, 0) \
    X(121, AVGINSTANCES1, 0) \
    X(123, MODE, 0) \
    X(124, DBSQL, 0) \
    X(125, DBNAME, 0) \
    X(126, DBDATA, 0) \
    X(127, CREDITS, 0) \
    X(128, SOURCEADDRTYPE, 0) \
    X(129, DESTADDRTYPE, XLP_KWH_SYSTEM) \
    X(130, REQUIREPREFIX_SOURCEADDR, 0) \
    X(131, REMOVEPREFIX_SOURCEADDR, 0) \
    X(132, PDUSEQ, 0) \
    X(133, PDUSEQMAX, 0) \
    X(134, ORIGSOURCEADDR, XLP_KWH_SYSTEM) \
    X(135, ORIGDESTADDR, XLP_KWH_SYSTEM) \
    X(136, SERVICEDESCRIPTION, 0) \
    X(137, SENDERTS, 0) \
    X(138, IMSI, 0) \
    X(139, VLR, 0) \
    X(140, ORIGID, 0) \
    X(142, ACLENTRYWHOID, 0) \
    X(143, ACLENTRYWHEREID, 0) \
    X(144, PLUGINARG, 0) \
    X(145, MMSDESTADDR, XLP_KWH_SYSTEM) \
    X(146, MSISDN, 0) \
    X(147, XPRIORITY, 0) \
    X(148, TCPSOURCEIP, XLP_KWH_SYSTEM) \
    X(149, SENDERADDRESS, 0) \
    X(150, ORIGIN, 0) \
    X(151, SUBMITTS, 0) \
    X(152, DONETS, 0) \
    X(153, MESSAGEID, 0) \
    X(154, INREPLYTO, 0) \
    X(155, REFERENCES, 0) \
    X(156, QUOTEDREPLY, XLP_KWH_SYSTEM) \
    X(157, QUOTEDREPLY_SEPARATOR, XLP_KWH_SYSTEM) \
    X(158, SERVICETYPEIN, 0) \
    X(159, SOURCEFULLNAME, 0) \
    X(160, CONTENTTYPE, 0) \
    X(161, CONTENTLOCATION, 0) \
    X(162, DESTFULLNAME, 0) \
    X(163, MESSAGEIDIN, XLP_KWH_SYSTEM) \
    X(164, ARCOR_MOD, 0) \
    X(165, ARCOR_FUNC, 0) \
    X(166, ARCOR_UNIT, 0) \
    X(167, SCAADDR, XLP_KWH_SYSTEM) \
    X(168, SCAADDRTON, XLP_KWH_SYSTEM) \
    X(169, SCAADDRNPI, XLP_KWH_SYSTEM) \
    X(170, REASONTEXT, 0) \
    X(171, ITSSESSIONINFO, 0) \
    X(172, LASTDLRSECS, 0) \
    X(173, LASTDLRMSECS, 0) \
    X(174, SMTP_RET, XLP_KWH_SYSTEM) \
    X(175, INSTANCES_INUSE, XLP_KWH_SYSTEM) \
    X(176, DESTNETWORK, 0) \
    X(177, TARIFFNAME, 0) \
    X(178, SMPPOPTION, 0) \
    X(179, BUFFEREDSTATUS, XLP_KWH_SYSTEM) \
    X(180, WAPAPPLICATION, XLP_KWH_SYSTEM) \
    X(181, XSER_EXTRA, 0) \
    X(182, MMS_RELAY_SERVER_ID, 0) \
    X(185, OPERATOR, 0) \
    X(186, MESSAGE_ERROR, 0) \
    X(187, NETWORK_ERROR, 0) \
    X(188, AUROUTE, XLP_KWH_SYSTEM) \
    X(189, AUROUTELIST, XLP_KWH_SYSTEM) \
    X(190, PROXY, XLP_KWH_SYSTEM) \
    X(191, CHARGE, XLP_KWH_SYSTEM) \
    X(192, CHARGE_COST, XLP_KWH_SYSTEM) \
    X(193, CHARGE_PRICE_ID, 0) \
    X(194, CHARGE_COST_PRICE_ID, 0) \
    X(195, SMPP_PDU_HEADER, XLP_KWH_SYSTEM) \
    X(196, SMPP_PDU_BODY, XLP_KWH_SYSTEM) \
    X(197, MMS, 0) \
    X(198, SMPP_DLR_TEXT, 0) \
    X(199, CUSTOM_OPTION, 0) \
    X(201, CHARGE_RESELLER, XLP_KWH_SYSTEM) \
    X(202, CHARGE_RESELLER_PRICE_ID, 0) \
    X(203, SMPP_USSD_SERVICE_OP, 0) \
    X(204, MAXQUEUESIZE, 0) \
    X(205, MAXQUEUESIZE_SOFT, 0) \
    X(206, MCC, 0) \
    X(207, MNC, 0) \
    X(208, MSC, 0) \
    X(209, UCP_LRQ, 0) \
    X(210, ORIGINAL_UDH, XLP_KWH_SYSTEM) \
    X(211, ORIGINAL_DCS, XLP_KWH_SYSTEM) \
    X(212, MESSAGE_NOT_PERSISTED, 0) \
    X(213, ROUTESAT, XLP_KWH_SYSTEM) \
    X(214, GROUP, 0) \
    X(215, DLR_MCC, 0) \
    X(216, DLR_MNC, 0) \
    X(217, PART_ID, 0) \
    X(218, REMOTEIP_OUT, XLP_KWH_SYSTEM) \
    X(219, HTTP_HEADERS, 0) \
    X(220, REMOTEPORT, XLP_KWH_SYSTEM) \
    X(221, EXTRA_DESTADDR, 0) \
    X(222, IMPERSONATED, 0) \
    X(223, ORIGINAL_CHARGE, 0) \
    X(224, ADDRESS, 0) \
    X(226, ORIGINAL_CHARCODE, XLP_KWH_SYSTEM) \
    X(227, ORIGINAL_ID, 0) \
    X(228, ORIGINAL_DLR, 0)

/* The constants are plain ints in both languages: enumerators in C, and
 * constexpr ints in C++, where an enumerator would have a type of its own. */
#ifdef __cplusplus
#define XLP_KEY_CONSTANT(number, keyword, flags) \
    constexpr int XLP_KEY_##keyword = number, QE_KEY_##keyword = number;
XLP_KEYS(XLP_KEY_CONSTANT)
#else
#define XLP_KEY_CONSTANT(number, keyword, flags) XLP_KEY_##keyword = number, QE_KEY_##keyword = number,
enum { XLP_KEYS(XLP_KEY_CONSTANT) };
#endif
#undef XLP_KEY_CONSTANT

#endif
