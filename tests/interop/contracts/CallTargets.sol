// SPDX-License-Identifier: MIT
pragma solidity 0.8.37;

// Contracts the proxy's eth_call, eth_estimateGas and eth_createAccessList
// are checked against on the local chain.

contract Token {
    mapping(address => uint256) public balanceOf;
    uint256 public totalSupply;

    event Transfer(address indexed from, address indexed to, uint256 value);

    constructor(uint256 supply) {
        balanceOf[msg.sender] = supply;
        totalSupply = supply;
    }

    function transfer(address to, uint256 value) external returns (bool) {
        require(balanceOf[msg.sender] >= value, "Token: transfer amount exceeds balance");
        balanceOf[msg.sender] -= value;
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}

// Reads another contract's storage through its getter.
contract Reader {
    function balanceIn(Token token, address holder) external view returns (uint256, uint256) {
        return (token.balanceOf(holder), token.totalSupply());
    }
}

// 600 storage slots, filled at deployment; sum() reads every one.
contract Slots {
    uint256[600] public data;

    constructor() {
        for (uint256 i = 0; i < 600; i++) data[i] = i + 1;
    }

    function sum(uint256 n) external view returns (uint256 s) {
        for (uint256 i = 0; i < n; i++) s += data[i];
    }
}

// Refuses a withdrawal beyond the caller's balance with a custom error, which
// clients decode from the revert data.
contract Vault {
    error InsufficientBalance(uint256 available, uint256 required);

    mapping(address => uint256) public balanceOf;

    constructor() {
        balanceOf[msg.sender] = 100;
    }

    function withdraw(uint256 amount) external {
        uint256 available = balanceOf[msg.sender];
        if (available < amount) revert InsufficientBalance(available, amount);
        balanceOf[msg.sender] = available - amount;
    }
}

// The block a call runs in, as the EVM shows it to a contract.
contract BlockProbe {
    mapping(uint256 => uint256) public atBlock;

    function context()
        external
        view
        returns (
            uint256 number,
            uint256 timestamp,
            address coinbase,
            uint256 gasLimit,
            uint256 baseFee,
            uint256 prevRandao,
            uint256 blobBaseFee,
            uint256 chainId
        )
    {
        return (block.number, block.timestamp, block.coinbase, block.gaslimit, block.basefee, block.prevrandao,
            block.blobbasefee, block.chainid);
    }

    function hashes(uint256[] calldata numbers) external view returns (bytes32[] memory out) {
        out = new bytes32[](numbers.length);
        for (uint256 i = 0; i < numbers.length; i++) out[i] = blockhash(numbers[i]);
    }

    // Reads the slot of its own block: the access list names the block.
    function slotOfBlock() external view returns (uint256) {
        return atBlock[block.number];
    }

    // Work that grows with the block number: the gas a call needs names the block.
    function work() external view returns (uint256 acc) {
        unchecked {
            for (uint256 i = 0; i < (block.number % 8) * 100; i++) acc = (acc ^ i) * 0x100000001b3;
        }
    }
}
