; DownloadFile of the URL given as "-url <url>" into memory; prints the byte count.
.function main
    .source "@download.qws"
    .line 1
    GLOBAL_GET  r0, "getcommandline"
    CALL        r0, 1, 2
    INDEX_GET   r0, r0, 0
    INDEX_GET   r5, r0, "param"
    GLOBAL_GET  r1, "downloadfile"
    COPY        r2, r5
    CALL        r1, 2, 3
    GLOBAL_GET  r3, "debugprint"
    COPY        r4, r2
    CALL        r3, 2, 1
    RETURN      r0, 1, 0
.end
